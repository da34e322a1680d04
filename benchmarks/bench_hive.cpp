#include "bench_hive.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "key_path.h"
#include "quorvel.h"
#include "service_control.h"
#include "stored_name.h"

namespace quorvel::bench {
namespace {

void check(int result, sqlite3* db, const char* what) {
    if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return;
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

// As the service folds names.
std::string fold_name(const std::string& text) {
    return service::folded(text);
}

class Db {
  public:
    explicit Db(const std::string& file) {
        if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file);
        }
        // As the service's own connections: closing it neither checkpoints nor removes the
        // WAL, which would change the hive's files behind its read index (whose readers would
        // then not trust it). Whoever writes through it checkpoints for themselves.
        int persist = 1;
        sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }
    ~Db() { sqlite3_close_v2(db_); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    sqlite3* get() const { return db_; }
    void exec(const char* sql) {
        check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_, sql);
    }
    sqlite3_stmt* prepare(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), db_, sql);
        return statement;
    }

  private:
    sqlite3* db_ = nullptr;
};

std::int64_t bench_root_id(Db& db) {
    sqlite3_stmt* find = db.prepare("SELECT id FROM keys WHERE path = ?1");
    const std::string path = fold_name(kBenchRoot);
    sqlite3_bind_blob(find, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
    check(sqlite3_step(find), db.get(), "finding the bench root");
    const std::int64_t id = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);
    return id;
}

// Key rows follow one another from the first free id, so key k's row is first + k.
std::int64_t first_key_id(Db& db) {
    sqlite3_stmt* find = db.prepare("SELECT min(id) FROM keys WHERE parent = ?1 AND id > ?1");
    sqlite3_bind_int64(find, 1, bench_root_id(db));
    check(sqlite3_step(find), db.get(), "finding the first key");
    const std::int64_t id = sqlite3_column_int64(find, 0);
    sqlite3_finalize(find);
    return id;
}

}  // namespace

void fresh_directory(const std::string& directory) {
    std::filesystem::remove_all(directory);
    std::filesystem::create_directories(directory);
    // The service refuses a registry folder that others may write, whatever the umask made it.
    std::filesystem::permissions(directory, std::filesystem::perms(0755));
}

void use_registry_folder(const std::string& directory) {
    const std::string index = directory + "/index";
    std::filesystem::create_directories(index);
    // Changed only when it differs: a change of mode is a write of the folder's inode, which
    // the cold-process row would charge to the store it measures.
    const auto wanted = std::filesystem::perms(0700);
    if ((std::filesystem::status(index).permissions() & std::filesystem::perms::mask) != wanted) {
        std::filesystem::permissions(index, wanted);
    }
    setenv("QUORVEL_REGISTRY_DIR", directory.c_str(), 1);
    setenv("QUORVEL_READ_INDEX_DIR", index.c_str(), 1);
}

void rebuild_read_index(const std::string& directory, const char* key) {
    service::reset_service();
    std::filesystem::remove_all(directory + "/index");
    use_registry_folder(directory);
    if (SetValueData(GetReservedKey(1), key, "index", "built") != 1) {
        throw std::runtime_error("the service cannot write the hive in " + directory);
    }
    service::reset_service();
}

BenchHive::BenchHive(std::string directory, std::size_t values)
    : directory_(std::move(directory)), values_(values) {
    fresh_directory(directory_);
    populate();
}

void BenchHive::activate() const {
    service::reset_service();
    use_registry_folder(directory_);
}

void BenchHive::populate() {
    activate();
    // The service makes the file, its header and the keys down to the bench root.
    if (SetValueData(GetReservedKey(1), kBenchRoot, "ready", "1") != 1) {
        throw std::runtime_error("the service cannot make a hive in " + directory_);
    }
    service::reset_service();

    Db db(user_hive());
    db.exec("PRAGMA synchronous=OFF");
    const std::int64_t parent = bench_root_id(db);
    db.exec("BEGIN");
    sqlite3_stmt* key = db.prepare("INSERT INTO keys(parent, name, path) VALUES(?1, ?2, ?3)");
    sqlite3_stmt* value = db.prepare(
        "INSERT INTO value_heads(key, fold, name, type, size, data) VALUES(?1, ?2, ?3, 1, 0, ?4)");
    const std::size_t keys = (values_ + kValuesPerKey - 1) / kValuesPerKey;
    for (std::size_t k = 0; k < keys; ++k) {
        const std::string path = key_path(k);
        const std::string name = path.substr(path.rfind('\\') + 1);
        const std::string folded_path = fold_name(path);
        sqlite3_bind_int64(key, 1, parent);
        sqlite3_bind_blob(key, 2, name.data(), static_cast<int>(name.size()), SQLITE_STATIC);
        sqlite3_bind_blob(key, 3, folded_path.data(), static_cast<int>(folded_path.size()),
                          SQLITE_STATIC);
        check(sqlite3_step(key), db.get(), "inserting a key");
        sqlite3_reset(key);
        const std::int64_t id = sqlite3_last_insert_rowid(db.get());
        for (std::size_t v = 0; v < kValuesPerKey && k * kValuesPerKey + v < values_; ++v) {
            const std::string vname = value_name(v);
            const std::string fold = fold_name(vname);
            const std::string data = value_data(k, v);
            sqlite3_bind_int64(value, 1, id);
            sqlite3_bind_blob(value, 2, fold.data(), static_cast<int>(fold.size()), SQLITE_STATIC);
            service::bind_stored_name(value, 3, fold, vname);
            // Stored as SetValueData stores text: with its zero byte.
            sqlite3_bind_blob(value, 4, data.c_str(), static_cast<int>(data.size() + 1),
                              SQLITE_STATIC);
            check(sqlite3_step(value), db.get(), "inserting a value");
            sqlite3_reset(value);
        }
    }
    sqlite3_finalize(key);
    sqlite3_finalize(value);
    db.exec("COMMIT");
    db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    rebuild_read_index(directory_, kBenchRoot);
}

std::vector<ValueRef> BenchHive::spread(std::size_t count) const {
    Db db(user_hive());
    const std::int64_t first = first_key_id(db);
    const SpreadOrder order(values_, count);
    std::vector<ValueRef> refs;
    refs.reserve(order.size());
    for (std::size_t j = 0; j < order.size(); ++j) {
        const std::size_t index = order[j];
        const std::size_t k = index / kValuesPerKey;
        const std::size_t v = index % kValuesPerKey;
        ValueRef ref;
        ref.path = key_path(k);
        ref.name = value_name(v);
        ref.data = value_data(k, v);
        ref.key_id = first + static_cast<std::int64_t>(k);
        ref.fold = fold_name(ref.name);
        refs.push_back(std::move(ref));
    }
    return refs;
}

}  // namespace quorvel::bench
