// Bytes on disk per byte stored: for each value size, a fresh hive gets the same number of
// values of that size through RegSetValueExA, in no particular order of their names, and the
// hive file's growth once checkpointed is set against the bytes the values hold.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_hive.h"
#include "bench_run.h"
#include "checks.h"
#include "quorvel_registry.h"
#include "service_control.h"

namespace quorvel::bench {
namespace {

constexpr std::size_t kValuesPerSize = 2000;
constexpr std::size_t kKeys = 8;
constexpr double kLimit = 1.5;

// The hive file's size with everything in its WAL moved into it.
long long checkpointed_size(const std::string& hive) {
    service::reset_service();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    struct stat info {};
    return stat(hive.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// The growth per byte stored, or a negative number when a store failed.
double bytes_per_byte(const std::string& directory, std::size_t size) {
    fresh_directory(directory);
    service::reset_service();
    setenv("QUORVEL_REGISTRY_DIR", directory.c_str(), 1);
    const std::string hive = directory + "/user.hive";
    auto open_keys = [](std::vector<HKEY>* keys) {
        for (std::size_t k = 0; k < kKeys; ++k) {
            HKEY key = 0;
            const std::string path = "Software\\Disk\\Key" + std::to_string(k);
            if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &key, nullptr) != ERROR_SUCCESS) {
                return false;
            }
            keys->push_back(key);
        }
        return true;
    };
    std::vector<HKEY> keys;
    // The keys are made before the hive is measured; measuring lets go of every handle.
    if (!open_keys(&keys)) return -1;
    const long long before = checkpointed_size(hive);
    keys.clear();
    if (!open_keys(&keys)) return -1;
    const std::string data(size, 'd');
    std::uint32_t order = 12345;
    for (std::size_t i = 0; i < kValuesPerSize; ++i) {
        order = order * 1103515245u + 12345u;
        const std::string name = "Value" + std::to_string(order % 1000000);
        if (RegSetValueExA(keys[i % kKeys], name.c_str(), 0, REG_BINARY,
                           reinterpret_cast<const BYTE*>(data.data()),
                           static_cast<DWORD>(data.size())) != ERROR_SUCCESS) {
            return -1;
        }
    }
    for (const HKEY key : keys) RegCloseKey(key);
    const long long after = checkpointed_size(hive);
    if (before < 0 || after < 0) return -1;
    return static_cast<double>(after - before) / static_cast<double>(kValuesPerSize * size);
}

}  // namespace

void check_disk(Scorecard& card) {
    const std::string directory = BenchRun::get().directory() + "/disk";
    for (const std::size_t size :
         {100, 500, 1000, 1500, 2000, 2100, 2500, 3000, 3500, 4000, 4096}) {
        const double ratio = bytes_per_byte(directory, size);
        Figure figure("bytes on disk per byte stored, values of " + std::to_string(size) + " B",
                      ratio, "x", Bound::kAtMost, kLimit);
        figure.measured = ratio > 0;
        card.add(figure);
    }
    fresh_directory(directory);
    service::reset_service();
}

}  // namespace quorvel::bench
