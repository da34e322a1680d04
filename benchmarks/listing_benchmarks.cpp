// Listing through the service: every value of a key of ten thousand and of a million values,
// every subkey of a key of a thousand and of ten thousand subkeys, index by index through one
// handle as the quorvel tool's list and export do. Each benchmark's iteration is one whole
// listing; the figures compare the time per entry of the large listing with the small one,
// which stays flat when each step costs the same wherever it is in the listing.
//
// The keys are made by the service and filled straight through SQLite in one transaction, as
// the read benchmarks' hives are (bench_hive.h): one durable commit per entry would take hours.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "bench_hive.h"
#include "bench_run.h"
#include "key_path.h"
#include "platform/native/registry_key.h"
#include "quorvel.h"
#include "quorvel_registry.h"
#include "service_control.h"

namespace quorvel::bench {
namespace {

constexpr const char* kListRoot = "Software\\BenchList";

std::string values_key(std::size_t count) {
    return std::string(kListRoot) + "\\Values" + std::to_string(count);
}
std::string subkeys_key(std::size_t count) {
    return std::string(kListRoot) + "\\Subkeys" + std::to_string(count);
}

// The keys listed: values and subkeys, small and large.
struct Listed {
    std::size_t values;
    std::size_t subkeys;
};
constexpr Listed kListed[] = {{10000, 1000}, {1000000, 10000}};

// As the service folds names.
std::string fold_name(const std::string& text) {
    return service::folded(text);
}

void check(int result, sqlite3* db, const char* what) {
    if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return;
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// Adds `count` values (or subkeys) named v0000000 ... (k0000000 ...) to the key at `path`,
// with the folded names the service gives them.
void fill(sqlite3* db, const std::string& path, std::size_t count, bool subkeys) {
    const std::string folded = fold_name(path);
    const char* sql =
        subkeys ? "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1)"
                  " INSERT INTO keys(parent, name, path) SELECT k.id, CAST(printf('k%07d', i) AS"
                  " BLOB), CAST(?1 || '\\' || printf('K%07d', i) AS BLOB) FROM n, keys AS k"
                  " WHERE k.path = CAST(?1 AS BLOB)"
                : "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < ?2 - 1)"
                  // The name as given, "v" and digits, stored as its fold's first letter lowered.
                  " INSERT INTO value_heads(key, fold, name, type, size, data) SELECT k.id,"
                  " CAST(printf('V%07d', i) AS BLOB), 1, 1, 0,"
                  " CAST('a setting of some forty characters, and its end' AS BLOB) || x'00'"
                  " FROM n, keys AS k WHERE k.path = CAST(?1 AS BLOB)";
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, sql, -1, &insert, nullptr), db, "preparing the fill");
    sqlite3_bind_text(insert, 1, folded.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(count));
    const int result = sqlite3_step(insert);
    sqlite3_finalize(insert);
    check(result, db, "filling a key");
}

class ListingHive {
  public:
    explicit ListingHive(std::string directory) : directory_(std::move(directory)) {
        fresh_directory(directory_);
        activate();
        const std::uint32_t user = GetReservedKey(1);
        for (const Listed& listed : kListed) {
            if (SetValueData(user, values_key(listed.values).c_str(), "", "listed") != 1 ||
                SetValueData(user, subkeys_key(listed.subkeys).c_str(), "", "listed") != 1) {
                throw std::runtime_error("the service cannot make a hive in " + directory_);
            }
        }
        service::reset_service();
        sqlite3* db = nullptr;
        const std::string file = directory_ + "/user.hive";
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            sqlite3_close_v2(db);
            throw std::runtime_error("cannot open " + file);
        }
        std::unique_ptr<sqlite3, int (*)(sqlite3*)> owner(db, sqlite3_close_v2);
        check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db,
              "BEGIN");
        for (const Listed& listed : kListed) {
            fill(db, values_key(listed.values), listed.values, false);
            fill(db, subkeys_key(listed.subkeys), listed.subkeys, true);
        }
        check(
            sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
            db, "COMMIT");
    }

    void activate() const {
        service::reset_service();
        setenv("QUORVEL_REGISTRY_DIR", directory_.c_str(), 1);
    }

  private:
    std::string directory_;
};

const ListingHive& listing_hive() {
    static const ListingHive hive(BenchRun::get().directory() + "/listing");
    BenchRun::get().forget_active();
    hive.activate();
    return hive;
}

// One whole listing through `key`; the number of entries listed, or -1 on a failure.
long long list_values(HKEY key) {
    char name[64];
    BYTE data[128];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name;
        DWORD size = sizeof data;
        DWORD type = 0;
        const LONG status = RegEnumValueA(key, index, name, &length, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) return index;
        if (status != ERROR_SUCCESS) return -1;
        benchmark::DoNotOptimize(data[0]);
    }
}

long long list_subkeys(HKEY key) {
    char name[64];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof name;
        FILETIME written{};
        const LONG status =
            RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, &written);
        if (status == ERROR_NO_MORE_ITEMS) return index;
        if (status != ERROR_SUCCESS) return -1;
        benchmark::DoNotOptimize(name[0]);
    }
}

void list_whole_key(benchmark::State& state, bool subkeys) {
    listing_hive();
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string path = subkeys ? subkeys_key(count) : values_key(count);
    native::RegistryKey key;
    if (key.open(HKEY_CURRENT_USER, path) != ERROR_SUCCESS) {
        state.SkipWithError("cannot open the listed key");
        return;
    }
    // The values' keys hold their default value besides.
    const long long expected = static_cast<long long>(count) + (subkeys ? 0 : 1);
    for (auto _ : state) {
        const long long listed = subkeys ? list_subkeys(key.get()) : list_values(key.get());
        if (listed != expected) {
            state.SkipWithError("the listing is not what the key holds");
            break;
        }
    }
}

void ListValues(benchmark::State& state) {
    list_whole_key(state, false);
}
void ListSubkeys(benchmark::State& state) {
    list_whole_key(state, true);
}

}  // namespace

BENCHMARK(ListValues)
    ->ArgName("values")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(ListValues)
    ->ArgName("values")
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK(ListSubkeys)
    ->ArgName("subkeys")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace quorvel::bench
