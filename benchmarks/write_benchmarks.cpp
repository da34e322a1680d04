// Durable writes: SetValueData (the service commits with synchronous=FULL in WAL mode, so the
// value is on disk when it returns) beside one bare SQLite commit of the same row, with the
// same pragmas, on a copy of the same hive beside it. The two alternate call by call, so that
// the disk's moods fall on both alike, and each reports the median of its own calls. (A bare
// commit into the service's own hive would be a change behind its read index, which the next
// SetValueData finds and builds the index anew for, as it must.)
//
// Every call stores a text the value did not hold before: SQLite finds a row stored again
// unchanged, writes nothing and syncs nothing, which would time no durable write at all.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_hive.h"
#include "bench_run.h"
#include "durable_text.h"
#include "quorvel.h"
#include "quorvel_registry.h"
#include "stored_name.h"

namespace quorvel::bench {
namespace {

constexpr const char* kName = "Setting";
constexpr const char* kText = "a typical setting of some forty characters";

double median_us(std::vector<double>& values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

template <typename Work>
double time_us(Work&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
        .count();
}

void SetValueDataBesideCommit(benchmark::State& state) {
    BenchRun& run = BenchRun::get();
    const BenchHive& hive = run.scratch();
    run.activate(hive);
    const std::uint32_t user = GetReservedKey(1);
    const std::string path = key_path(0);
    if (SetValueData(user, path.c_str(), kName, kText) != 1) {
        state.SkipWithError("SetValueData failed");
        return;
    }
    const std::vector<ValueRef> refs = hive.spread(1);

    const std::string copy = hive.directory() + "/bare-commit.hive";
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((copy + suffix).c_str());
    if (QuorvelRegBackupHive(HKEY_CURRENT_USER, copy.c_str()) != ERROR_SUCCESS) {
        state.SkipWithError("the hive could not be copied");
        return;
    }
    sqlite3* db = nullptr;
    sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 10000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-16384;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* upsert = nullptr;
    sqlite3_prepare_v3(db,
                       "INSERT INTO value_heads(key, fold, name, type, size, data)"
                       " VALUES(?1, ?2, ?3, 1, 0, ?4)"
                       " ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type,"
                       " size = excluded.size, data = excluded.data",
                       -1, SQLITE_PREPARE_PERSISTENT, &upsert, nullptr);
    const std::string fold = "SETTING";
    std::string text;
    auto commit = [&] {
        sqlite3_bind_int64(upsert, 1, refs.front().key_id);
        sqlite3_bind_blob(upsert, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
        service::bind_stored_name(upsert, 3, fold, kName);
        sqlite3_bind_blob(upsert, 4, text.c_str(), static_cast<int>(text.size() + 1),
                          SQLITE_STATIC);
        const bool done = sqlite3_step(upsert) == SQLITE_DONE;
        sqlite3_reset(upsert);
        return done;
    };
    std::vector<double> set_us, commit_us;
    bool failed = false;
    bool set_first = true;
    std::uint64_t n = 0;
    for (auto _ : state) {
        auto set = [&] { failed |= SetValueData(user, path.c_str(), kName, text.c_str()) != 1; };
        auto bare = [&] { failed |= !commit(); };
        if (set_first) {
            text = durable_text(++n);
            set_us.push_back(time_us(set));
            text = durable_text(++n);
            commit_us.push_back(time_us(bare));
        } else {
            text = durable_text(++n);
            commit_us.push_back(time_us(bare));
            text = durable_text(++n);
            set_us.push_back(time_us(set));
        }
        set_first = !set_first;
    }
    sqlite3_finalize(upsert);
    sqlite3_close_v2(db);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((copy + suffix).c_str());
    if (failed) {
        state.SkipWithError("a write failed");
        return;
    }
    state.counters["set_us"] = median_us(set_us);
    state.counters["commit_us"] = median_us(commit_us);
}

}  // namespace

// One repetition: the medians are of the calls themselves.
BENCHMARK(SetValueDataBesideCommit)->MinTime(2.0)->Repetitions(1)->Unit(benchmark::kMicrosecond);

}  // namespace quorvel::bench
