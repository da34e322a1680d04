// The layout of a hive file.
//
// keys: one row per key; path is the key's folded path from the hive's root (names joined by
// backslashes), so any key is found by one index lookup whatever its depth; parent and name
// (as created) serve listing sub-keys.
// value_heads: one row per value, keyed by its key's row id and its folded name; data holds its
// first kValueHeadBytes bytes and value_tails the rest, in parts of at most kValuePartBytes
// numbered from 1. Rows stay below what SQLite keeps on one page of a WITHOUT ROWID table
// (about 1,000 bytes of a 4 KiB page), so that a value of a kilobyte or two never takes an
// overflow page of its own. size is the whole value's where it has parts, and 0 where data
// holds all of it (0 takes no byte of the row). name is the name as given, or, where that is
// its fold with some ASCII letters in lower case, an integer that says which (stored_name.h):
// a small value's row carries its name once, not twice.
// Names are folded as key_path.h says (layouts 3 and 4 with a fault, see
// kFourthHiveSchemaVersion); hives of layouts 1 and 2 folded only ASCII letters, to
// lower case, and kept values whole in one table, vals. Layout 3 had the same tables, with
// every name stored as given and every size stored, and named its value tables value_rows and
// value_parts: the step to the current layout renames them, so that a process of that release
// which had the hive open across the step (it looks at the layout only when it opens a hive)
// fails at its next statement on them, as SQLite prepares it again, rather than reading or
// committing values past what this release keeps beside the hive (the read index).
// written (keys): when the key or one of its values last changed, as a FILETIME (so a value
// row needs no time of its own); NULL in rows from the first layout. Layout 2 kept a time in
// each value row too, and a key's last write time was the latest of them and its own.
// hive: one row. removals counts the keys ever removed, so that a connection can tell whether
// a key it found earlier may be gone; top_removed is the highest row id ever removed, so that
// a new key never takes a removed key's id and a handle to a removed key never reaches it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorvel::service {

// Marks a file as one of our hives (the header's application id, "QVRG"), and the layout's
// version (its user version). A file without both is never written to.
inline constexpr std::uint32_t kHiveApplicationId = 0x51565247u;
inline constexpr std::uint32_t kHiveSchemaVersion = 5;
// The first layout, without removals or write times: a hive of it was never written by code
// that removes keys, so it is read as having none, and taken to the current layout by the
// first connection that may write it.
inline constexpr std::uint32_t kFirstHiveSchemaVersion = 1;
// The second layout: names folded to lower case in ASCII only, values whole in vals.
inline constexpr std::uint32_t kSecondHiveSchemaVersion = 2;
// The third layout: names folded as the fourth folded them, in the value tables of now, each
// name as given and each size stored. Read as it is by a connection that may not write it.
inline constexpr std::uint32_t kThirdHiveSchemaVersion = 3;
// The fourth layout: the tables of now, with names folded by a fold that took an ASCII byte
// after a character of two or more bytes, with the byte after it, for one character (so that
// "\xC3\xA9" "1" and "\xC3\xA9q" folded alike, and a name ending so folded by whatever came
// after it). Layouts 3 and 4 are taken up by folding every key's path and value's name again.
// A connection that may not write such a hive reads it as it is: it looks names up by the
// fold of now, so a name with an ASCII byte after a character of two or more bytes may not
// be found until a writer takes the hive up.
inline constexpr std::uint32_t kFourthHiveSchemaVersion = 4;

// Whether a hive of the layout is read as the current one is: names looked up by their stored
// folds (those of layouts 3 and 4 differ from now only as kFourthHiveSchemaVersion says), keys
// found by path, values in value_heads and value_tails, under their third-layout names there (a
// name as given and a size are read in either of their stored forms; see in_layout_of).
inline constexpr bool reads_as_current(std::uint32_t layout) {
    return layout >= kThirdHiveSchemaVersion;
}
// The third layout's names for the value tables (see above).
inline constexpr const char* kThirdLayoutValueHeads = "value_rows";
inline constexpr const char* kThirdLayoutValueTails = "value_parts";

inline constexpr std::size_t kValueHeadBytes = 900;
inline constexpr std::size_t kValuePartBytes = 960;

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
    "CREATE TABLE hive("
    " one INTEGER PRIMARY KEY CHECK(one = 1),"
    " removals INTEGER NOT NULL,"
    " top_removed INTEGER NOT NULL);"
    "INSERT INTO hive VALUES(1, 0, 0);"
    "INSERT INTO keys(id, parent, name, path) VALUES(1, NULL, x'', x'');";

// The value tables of the current layout; a hive of an earlier layout gets them when it is
// taken up.
inline constexpr const char* kCreateValueTablesSql =
    "CREATE TABLE value_heads("
    " key INTEGER NOT NULL REFERENCES keys(id),"
    " fold BLOB NOT NULL,"
    " name BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " size INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
    "CREATE TABLE value_tails("
    " key INTEGER NOT NULL,"
    " fold BLOB NOT NULL,"
    " part INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, fold, part)) WITHOUT ROWID;";

// From the third layout to the current one, in the caller's transaction, once
// quorvel_stored_name is registered. In place: the rows only shrink, so the file does not grow
// (a copy into new tables would double it). A size that its row's data does not match is
// kept, so that a damaged value still reads as damaged.
inline constexpr const char* kUpgradeFromThirdLayoutSql =
    "UPDATE value_rows SET name = quorvel_stored_name(fold, name),"
    " size = CASE WHEN size = length(CAST(data AS BLOB)) THEN 0 ELSE size END;"
    "ALTER TABLE value_rows RENAME TO value_heads;"
    "ALTER TABLE value_parts RENAME TO value_tails;";

// From the first layout to the second, in the caller's transaction.
inline constexpr const char* kUpgradeFromFirstLayoutSql =
    "ALTER TABLE keys ADD COLUMN written INTEGER;"
    "ALTER TABLE vals ADD COLUMN written INTEGER;"
    "CREATE TABLE hive("
    " one INTEGER PRIMARY KEY CHECK(one = 1),"
    " removals INTEGER NOT NULL,"
    " top_removed INTEGER NOT NULL);"
    "INSERT INTO hive VALUES(1, 0, 0);";

// Keys that every machine hive has from the start: HKEY_CLASSES_ROOT is Software\Classes, and
// no key can be created directly below HKEY_LOCAL_MACHINE, so these are where its keys go.
inline constexpr const char* kSeedMachineSql =
    "INSERT INTO keys(id, parent, name, path) VALUES"
    " (2, 1, CAST('Software' AS BLOB), CAST('SOFTWARE' AS BLOB)),"
    " (3, 2, CAST('Classes' AS BLOB), CAST('SOFTWARE\\CLASSES' AS BLOB)),"
    " (4, 1, CAST('System' AS BLOB), CAST('SYSTEM' AS BLOB));";

inline constexpr const char* kClassesRootPath = "SOFTWARE\\CLASSES";
inline constexpr std::uint32_t kClassesRootDepth = 2;

}  // namespace quorvel::service
