// Warm reads: GetValueData as a host calls it, in hives of a thousand, a hundred thousand and
// a million values, and the same lookups made with bare SQLite on the same file, the cost a
// read through the service cannot go below.
//
// Each read takes the next of a fixed set of values spread over the whole hive, each in
// another key and far from the last, so no read finds what the previous one left in a cache
// line; the set is small enough that the service's caches hold all of its keys.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench_hive.h"
#include "bench_run.h"
#include "quorvel.h"

namespace quorvel::bench {
namespace {

constexpr std::size_t kWorkingSet = 1000;

// True when every value of the set reads back as it was stored.
bool reads_back(const std::vector<ValueRef>& refs) {
    const std::uint32_t user = GetReservedKey(1);
    for (const ValueRef& ref : refs) {
        if (ref.data != GetValueData(user, ref.path.c_str(), ref.name.c_str())) return false;
    }
    return true;
}

void GetValueDataWarm(benchmark::State& state) {
    BenchRun& run = BenchRun::get();
    const BenchHive& hive = run.hive(static_cast<std::size_t>(state.range(0)));
    run.activate(hive);
    const std::vector<ValueRef> refs = hive.spread(kWorkingSet);
    // Also warms the service's caches and SQLite's pages.
    if (!reads_back(refs)) {
        state.SkipWithError("a value did not read back as stored");
        return;
    }
    const std::uint32_t user = GetReservedKey(1);
    std::size_t next = 0;
    for (auto _ : state) {
        const ValueRef& ref = refs[next];
        next = next + 1 == refs.size() ? 0 : next + 1;
        benchmark::DoNotOptimize(GetValueData(user, ref.path.c_str(), ref.name.c_str()));
    }
}

// The floor: one indexed lookup of the same rows, a prepared statement on a connection of its
// own to the same hive file, with the service's pragmas.
void SqliteIndexedLookup(benchmark::State& state) {
    BenchRun& run = BenchRun::get();
    const BenchHive& hive = run.hive(static_cast<std::size_t>(state.range(0)));
    const std::vector<ValueRef> refs = hive.spread(kWorkingSet);
    sqlite3* db = nullptr;
    sqlite3_open_v2(hive.user_hive().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                    nullptr);
    sqlite3_exec(db, "PRAGMA synchronous=FULL; PRAGMA cache_size=-16384;", nullptr, nullptr,
                 nullptr);
    // As the service's readers close: the hive's files as they were, so that the rows after
    // this one still read the hive's read index.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v3(db, "SELECT type, data FROM value_heads WHERE key = ?1 AND fold = ?2", -1,
                       SQLITE_PREPARE_PERSISTENT, &select, nullptr);
    auto lookup = [select](const ValueRef& ref) {
        sqlite3_bind_int64(select, 1, ref.key_id);
        sqlite3_bind_blob(select, 2, ref.fold.data(), static_cast<int>(ref.fold.size()),
                          SQLITE_STATIC);
        const bool found = sqlite3_step(select) == SQLITE_ROW &&
                           std::strcmp(static_cast<const char*>(sqlite3_column_blob(select, 1)),
                                       ref.data.c_str()) == 0;
        sqlite3_reset(select);
        return found;
    };
    for (const ValueRef& ref : refs) {
        if (!lookup(ref)) {
            state.SkipWithError("a row is not where the hive's shape says");
            break;
        }
    }
    std::size_t next = 0;
    for (auto _ : state) {
        const ValueRef& ref = refs[next];
        next = next + 1 == refs.size() ? 0 : next + 1;
        sqlite3_bind_int64(select, 1, ref.key_id);
        sqlite3_bind_blob(select, 2, ref.fold.data(), static_cast<int>(ref.fold.size()),
                          SQLITE_STATIC);
        if (sqlite3_step(select) == SQLITE_ROW) {
            benchmark::DoNotOptimize(sqlite3_column_blob(select, 1));
        }
        sqlite3_reset(select);
    }
    sqlite3_finalize(select);
    sqlite3_close_v2(db);
}

}  // namespace

// Five repetitions each, their median compared; main() interleaves the repetitions of all
// the benchmarks, so that a slow moment of the machine does not fall on one of them only.
BENCHMARK(GetValueDataWarm)
    ->ArgName("values")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(SqliteIndexedLookup)
    ->ArgName("values")
    ->Arg(1000)
    ->Arg(100000)
    ->Arg(1000000)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace quorvel::bench
