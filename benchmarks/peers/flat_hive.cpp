#include "flat_hive.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <stdexcept>

#include "bench_hive.h"
#include "bench_shape.h"
#include "key_path.h"
#include "quorvel.h"
#include "service_control.h"
#include "stored_name.h"

namespace quorvel::bench::peers {
namespace {

void check(int result, sqlite3* db, const char* what) {
    if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return;
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

}  // namespace

std::string flat_name(std::size_t index) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "Value%07zu", index);
    return buffer;
}

void make_flat_hive(const std::string& directory, std::size_t values) {
    fresh_directory(directory);
    service::reset_service();
    use_registry_folder(directory);
    if (SetValueData(GetReservedKey(1), kFlatKey, flat_name(0).c_str(), value_data(0, 0).c_str()) !=
        1) {
        throw std::runtime_error("the service cannot make a hive in " + directory);
    }
    service::reset_service();

    sqlite3* db = nullptr;
    const std::string file = directory + "/user.hive";
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close_v2(db);
        throw std::runtime_error("cannot open " + file);
    }
    struct Closer {
        sqlite3* db;
        ~Closer() { sqlite3_close_v2(db); }
    } closer{db};
    sqlite3_stmt* find = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT id FROM keys WHERE path = ?1", -1, &find, nullptr), db,
          "finding the flat key");
    const std::string path = service::folded(kFlatKey);
    sqlite3_bind_blob(find, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    check(sqlite3_step(find), db, "finding the flat key");
    const sqlite3_int64 key = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);

    check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db,
          "BEGIN");
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT OR REPLACE INTO value_heads(key, fold, name, type, size, data)"
                             " VALUES(?1, ?2, ?3, 1, 0, ?4)",
                             -1, &insert, nullptr),
          db, "preparing the values");
    for (std::size_t i = 0; i < values; ++i) {
        const std::string name = flat_name(i);
        const std::string fold = service::folded(name);
        const std::string data = value_data(i / kValuesPerKey, i % kValuesPerKey);
        sqlite3_bind_int64(insert, 1, key);
        sqlite3_bind_blob(insert, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
        service::bind_stored_name(insert, 3, fold, name);
        // With its zero byte, as SetValueData stores text.
        sqlite3_bind_blob(insert, 4, data.c_str(), static_cast<int>(data.size() + 1),
                          SQLITE_STATIC);
        check(sqlite3_step(insert), db, "inserting a value");
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT; PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr),
          db, "COMMIT");
    // Closed before the index is built: its close (which removes the WAL) would change the
    // hive's files behind the index, which readers would then not trust.
    sqlite3_close_v2(db);
    closer.db = nullptr;
    rebuild_read_index(directory, kFlatKey);
}

}  // namespace quorvel::bench::peers
