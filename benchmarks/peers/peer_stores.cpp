#include "peer_stores.h"

#include <dconf.h>
#include <lmdb.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>

#include "bench_shape.h"

namespace quorvel::bench::peers {
namespace {

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

void sqlite_check(int result, sqlite3* db, const char* what) {
    if (result == SQLITE_OK || result == SQLITE_DONE || result == SQLITE_ROW) return;
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void lmdb_check(int result, const char* what) {
    if (result != MDB_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + mdb_strerror(result));
}

}  // namespace

std::string folded_key(std::size_t index) {
    const std::size_t k = index / kValuesPerKey;
    const std::size_t v = index % kValuesPerKey;
    return lower(key_path(k) + "\\" + value_name(v));
}

std::vector<Entry> hive_entries(std::size_t values) {
    std::vector<Entry> entries;
    entries.reserve(values);
    for (std::size_t i = 0; i < values; ++i) {
        entries.push_back({folded_key(i), value_data(i / kValuesPerKey, i % kValuesPerKey)});
    }
    return entries;
}

std::string dconf_path(const std::string& key) {
    std::string path = "/" + key;
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

// ---- SQLite

struct SqliteKv::Handles {
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* upsert = nullptr;
    ~Handles() {
        sqlite3_finalize(select);
        sqlite3_finalize(upsert);
        sqlite3_close_v2(db);
    }
};

SqliteKv::SqliteKv(const std::string& file, const std::vector<Entry>* entries)
    : h_(std::make_unique<Handles>()) {
    sqlite3*& db = h_->db;
    if (sqlite3_open_v2(file.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        throw std::runtime_error("cannot open " + file);
    }
    sqlite3_busy_timeout(db, 30000);
    sqlite_check(sqlite3_exec(db,
                              "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                              " PRAGMA cache_size=-16384;"
                              " CREATE TABLE IF NOT EXISTS kv(k BLOB PRIMARY KEY, type INTEGER,"
                              " v BLOB) WITHOUT ROWID;",
                              nullptr, nullptr, nullptr),
                 db, "making the kv table");
    sqlite_check(sqlite3_prepare_v3(db, "SELECT v FROM kv WHERE k = ?1", -1,
                                    SQLITE_PREPARE_PERSISTENT, &h_->select, nullptr),
                 db, "preparing the read");
    sqlite_check(sqlite3_prepare_v3(db,
                                    "INSERT INTO kv(k, type, v) VALUES(?1, 1, ?2) ON CONFLICT(k)"
                                    " DO UPDATE SET type = excluded.type, v = excluded.v",
                                    -1, SQLITE_PREPARE_PERSISTENT, &h_->upsert, nullptr),
                 db, "preparing the write");
    if (entries) {
        sqlite_check(sqlite3_exec(db, "PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr),
                     db, "BEGIN");
        for (const Entry& entry : *entries) {
            sqlite3_bind_blob(h_->upsert, 1, entry.key.data(), static_cast<int>(entry.key.size()),
                              SQLITE_STATIC);
            sqlite3_bind_blob(h_->upsert, 2, entry.value.data(),
                              static_cast<int>(entry.value.size()), SQLITE_STATIC);
            sqlite_check(sqlite3_step(h_->upsert), db, "loading");
            sqlite3_reset(h_->upsert);
        }
        sqlite_check(sqlite3_exec(db,
                                  "COMMIT; PRAGMA synchronous=FULL;"
                                  " PRAGMA wal_checkpoint(TRUNCATE);",
                                  nullptr, nullptr, nullptr),
                     db, "COMMIT");
    }
}

SqliteKv::~SqliteKv() = default;

bool SqliteKv::get(const std::string& key, std::string& out) {
    sqlite3_stmt* select = h_->select;
    sqlite3_bind_blob(select, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    const bool found = sqlite3_step(select) == SQLITE_ROW;
    if (found) {
        out.assign(static_cast<const char*>(sqlite3_column_blob(select, 0)),
                   static_cast<std::size_t>(sqlite3_column_bytes(select, 0)));
    }
    sqlite3_reset(select);
    return found;
}

bool SqliteKv::set(const std::string& key, const std::string& value) {
    sqlite3_stmt* upsert = h_->upsert;
    sqlite3_bind_blob(upsert, 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    const bool done = sqlite3_step(upsert) == SQLITE_DONE;
    sqlite3_reset(upsert);
    return done;
}

int SqliteKv::synchronous() {
    sqlite3_stmt* pragma = nullptr;
    sqlite3_prepare_v2(h_->db, "PRAGMA synchronous", -1, &pragma, nullptr);
    const int level = sqlite3_step(pragma) == SQLITE_ROW ? sqlite3_column_int(pragma, 0) : -1;
    sqlite3_finalize(pragma);
    return level;
}

// ---- LMDB

struct LmdbKv::Handles {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    ~Handles() {
        if (env) mdb_env_close(env);
    }
};

LmdbKv::LmdbKv(const std::string& directory, const std::vector<Entry>* entries)
    : h_(std::make_unique<Handles>()) {
    std::filesystem::create_directories(directory);
    lmdb_check(mdb_env_create(&h_->env), "mdb_env_create");
    lmdb_check(mdb_env_set_mapsize(h_->env, std::size_t(4) << 30), "mdb_env_set_mapsize");
    // MDB_NOTLS: read transactions are not tied to a thread, as the benchmarks' threads share
    // the environment.
    lmdb_check(mdb_env_open(h_->env, directory.c_str(), MDB_NOTLS, 0644), "mdb_env_open");
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(h_->env, nullptr, 0, &txn), "mdb_txn_begin");
    lmdb_check(mdb_dbi_open(txn, nullptr, 0, &h_->dbi), "mdb_dbi_open");
    if (entries) {
        for (const Entry& entry : *entries) {
            MDB_val k{entry.key.size(), const_cast<char*>(entry.key.data())};
            MDB_val v{entry.value.size(), const_cast<char*>(entry.value.data())};
            lmdb_check(mdb_put(txn, h_->dbi, &k, &v, 0), "mdb_put");
        }
    }
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
}

LmdbKv::~LmdbKv() = default;

bool LmdbKv::get(const std::string& key, std::string& out) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(h_->env, nullptr, MDB_RDONLY, &txn) != MDB_SUCCESS) return false;
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{};
    const bool found = mdb_get(txn, h_->dbi, &k, &v) == MDB_SUCCESS;
    if (found) out.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    mdb_txn_abort(txn);
    return found;
}

bool LmdbKv::set(const std::string& key, const std::string& value) {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(h_->env, nullptr, 0, &txn) != MDB_SUCCESS) return false;
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    if (mdb_put(txn, h_->dbi, &k, &v, 0) != MDB_SUCCESS) {
        mdb_txn_abort(txn);
        return false;
    }
    return mdb_txn_commit(txn) == MDB_SUCCESS;
}

bool LmdbKv::syncs_every_commit() const {
    unsigned flags = 0;
    mdb_env_get_flags(h_->env, &flags);
    return (flags & (MDB_NOSYNC | MDB_NOMETASYNC | MDB_MAPASYNC)) == 0;
}

// ---- dconf

struct DconfDb::Handles {
    DConfClient* client = nullptr;
    ~Handles() {
        if (client) g_object_unref(client);
    }
};

void DconfDb::use_directory(const std::string& directory) {
    setenv("XDG_CONFIG_HOME", (directory + "/config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (directory + "/runtime").c_str(), 1);
}

DconfDb::DconfDb(const std::string& directory, const std::vector<Entry>& entries)
    : h_(std::make_unique<Handles>()) {
    namespace fs = std::filesystem;
    const std::string keyfiles = directory + "/keyfiles";
    fs::create_directories(keyfiles);
    {
        // One group per key, its values below. The compiler reads a folder of key files, and
        // a key file of many groups takes it time quadratic in their number: a file per
        // thousand values keeps a million to seconds.
        std::map<std::string, std::vector<const Entry*>> groups;
        for (const Entry& entry : entries) {
            const std::string path = dconf_path(entry.key);
            groups[path.substr(1, path.rfind('/') - 1)].push_back(&entry);
        }
        std::ofstream out;
        std::size_t written = 0;
        for (const auto& [group, members] : groups) {
            bool header = true;
            for (const Entry* entry : members) {
                if (written++ % 1000 == 0) {
                    if (out.is_open() && !out) {
                        throw std::runtime_error("cannot write a dconf key file");
                    }
                    out = std::ofstream(keyfiles + "/part" + std::to_string(written / 1000));
                    header = true;
                }
                if (header) out << '[' << group << "]\n";
                header = false;
                const std::string path = dconf_path(entry->key);
                // The values are plain text without quotes or backslashes.
                out << path.substr(path.rfind('/') + 1) << "='" << entry->value << "'\n";
            }
        }
        if (!out) throw std::runtime_error("cannot write a dconf key file");
    }
    // A file-db source: the compiled file itself, so that each hive size has its own
    // database in one process (a user-db would be found through XDG_CONFIG_HOME, which glib
    // reads once).
    std::ofstream(directory + "/profile") << "file-db:" << directory << "/bench.db\n";
    const std::string command = "dconf compile '" + directory + "/bench.db' '" + keyfiles + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("dconf compile failed");
    setenv("DCONF_PROFILE", (directory + "/profile").c_str(), 1);
    h_->client = dconf_client_new();
}

DconfDb::DconfDb(const std::string& directory) : h_(std::make_unique<Handles>()) {
    setenv("DCONF_PROFILE", (directory + "/profile").c_str(), 1);
    h_->client = dconf_client_new();
}

DconfDb::~DconfDb() = default;

bool DconfDb::get(const std::string& path, std::string& out) {
    GVariant* value = dconf_client_read(h_->client, path.c_str());
    if (value == nullptr) return false;
    gsize length = 0;
    const gchar* text = g_variant_get_string(value, &length);
    out.assign(text, length);
    g_variant_unref(value);
    return true;
}

}  // namespace quorvel::bench::peers
