// The layout of a hive file.
//
// keys: one row per key; path is the key's folded path from the hive's root (names joined by
// backslashes), so any key is found by one index lookup whatever its depth; parent and name
// (as created) serve listing sub-keys.
// vals: one row per value, keyed by its key's row id and its folded name.
// written (keys and vals): when the row last changed, as a FILETIME; a key's last write time
// is the later of its own and its values'. NULL in rows from the first layout.
// hive: one row. removals counts the keys ever removed, so that a connection can tell whether
// a key it found earlier may be gone; top_removed is the highest row id ever removed, so that
// a new key never takes a removed key's id and a handle to a removed key never reaches it.
#pragma once

#include <cstdint>

namespace quorvel::service {

// Marks a file as one of our hives (the header's application id, "QVRG"), and the layout's
// version (its user version). A file without both is never written to.
inline constexpr std::uint32_t kHiveApplicationId = 0x51565247u;
inline constexpr std::uint32_t kHiveSchemaVersion = 2;
// The first layout, without removals or write times: a hive of it was never written by code
// that removes keys, so it is read as having none, and taken to the current layout by the
// first connection that may write it.
inline constexpr std::uint32_t kFirstHiveSchemaVersion = 1;

// Every hive's root key has this row id.
inline constexpr std::int64_t kRootKeyId = 1;

inline constexpr const char* kCreateSchemaSql =
    "CREATE TABLE keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER REFERENCES keys(id),"
    " name BLOB NOT NULL,"
    " path BLOB NOT NULL UNIQUE,"
    " class BLOB,"
    " written INTEGER);"
    "CREATE INDEX keys_by_parent ON keys(parent);"
    "CREATE TABLE vals("
    " key INTEGER NOT NULL REFERENCES keys(id),"
    " fold BLOB NOT NULL,"
    " name BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " written INTEGER,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "CREATE TABLE hive("
    " one INTEGER PRIMARY KEY CHECK(one = 1),"
    " removals INTEGER NOT NULL,"
    " top_removed INTEGER NOT NULL);"
    "INSERT INTO hive VALUES(1, 0, 0);"
    "INSERT INTO keys(id, parent, name, path) VALUES(1, NULL, x'', x'');";

// From the first layout to the current one, in the caller's transaction.
inline constexpr const char* kUpgradeFromFirstLayoutSql =
    "ALTER TABLE keys ADD COLUMN written INTEGER;"
    "ALTER TABLE vals ADD COLUMN written INTEGER;"
    "CREATE TABLE hive("
    " one INTEGER PRIMARY KEY CHECK(one = 1),"
    " removals INTEGER NOT NULL,"
    " top_removed INTEGER NOT NULL);"
    "INSERT INTO hive VALUES(1, 0, 0);"
    "PRAGMA user_version = 2;";

// Keys that every machine hive has from the start: HKEY_CLASSES_ROOT is Software\Classes, and
// no key can be created directly below HKEY_LOCAL_MACHINE, so these are where its keys go.
inline constexpr const char* kSeedMachineSql =
    "INSERT INTO keys(id, parent, name, path) VALUES"
    " (2, 1, CAST('Software' AS BLOB), CAST('software' AS BLOB)),"
    " (3, 2, CAST('Classes' AS BLOB), CAST('software\\classes' AS BLOB)),"
    " (4, 1, CAST('System' AS BLOB), CAST('system' AS BLOB));";

inline constexpr const char* kClassesRootPath = "software\\classes";
inline constexpr std::uint32_t kClassesRootDepth = 2;

}  // namespace quorvel::service
