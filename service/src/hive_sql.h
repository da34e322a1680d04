// Every statement a hive connection runs on its hive, by name, in one table: the SQL for a hive
// of the current layout, and for hives of the earlier layouts that a connection only reads
// (null where such a connection never runs it). A connection prepares each on first use
// (HiveConnection::Query), so a process that reads one value prepares only what that takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hive_schema.h"

namespace quorvel::service {

enum class Sql : std::uint8_t {
    kBeginWrite,
    kCommit,
    kRollback,
    kSavepoint,
    kRelease,
    kRollbackTo,
    kBeginRead,
    kFindKey,
    kKeyAlive,
    kFindBelow,
    kReadValue,
    kReadValueAt,
    kValueParts,
    kKeyWritten,
    kReadRemovals,
    kSubkeyAt,
    kSubkeyFrom,
    kValueAt,
    kValueFrom,
    kInsertKey,
    kTopKeyId,
    kWriteValue,
    kInsertPart,
    kDeleteParts,
    kTouchKey,
    kDeleteValue,
    kFindRemovable,
    kDeleteValuesOf,
    kDeletePartsOf,
    kDeleteKeyRow,
    kCountRemoval,
    kValueFoldsOf,
};
inline constexpr std::size_t kSqlCount = static_cast<std::size_t>(Sql::kValueFoldsOf) + 1;

struct SqlText {
    Sql name;
    // The current layout (kHiveSchemaVersion), and the third, which is read as it is
    // (reads_as_current); statements that change a hive run on the current one only.
    const char* current;
    const char* second;  // layout 2, read only
    const char* first;   // layout 1, read only
};

namespace sql {

inline constexpr const char* kKeyAlive = "SELECT 1 FROM keys WHERE id = ?1";
// An earlier layout's stored folds are not this service's: each stored name is folded again,
// and of names that now fold alike the step to the current layout would keep the oldest key.
inline constexpr const char* kFindKeyByName =
    "SELECT id FROM keys WHERE parent = ?1 AND quorvel_fold(name) = ?2 ORDER BY id LIMIT 1";
// A row for the key whatever the value, so that a read through a handle to a removed key tells
// so rather than finding no value; a value's parts are read apart (Sql::kValueParts), and only
// when it has any. In an earlier layout, of values whose names now fold alike the one written
// last is the one the step would keep.
inline constexpr const char* kReadValueSecond =
    "SELECT 0, v.type, length(CAST(v.data AS BLOB)), v.data FROM keys AS k LEFT JOIN"
    " (SELECT type, data FROM vals WHERE key = ?1 AND quorvel_fold(name) = ?2"
    " ORDER BY written DESC NULLS LAST, name LIMIT 1) AS v ON 1 WHERE k.id = ?1";
inline constexpr const char* kReadValueFirst =
    "SELECT 0, v.type, length(CAST(v.data AS BLOB)), v.data FROM keys AS k LEFT JOIN"
    " (SELECT type, data FROM vals WHERE key = ?1 AND quorvel_fold(name) = ?2"
    " ORDER BY name LIMIT 1) AS v ON 1 WHERE k.id = ?1";
inline constexpr const char* kValueAtEarlier =
    "SELECT 0, v.name, v.type, length(CAST(v.data AS BLOB)), v.data, v.fold FROM keys AS k"
    " LEFT JOIN (SELECT fold, name, type, data FROM vals WHERE key = ?1"
    " ORDER BY quorvel_fold(name), name LIMIT 1 OFFSET ?2) AS v ON 1 WHERE k.id = ?1";

}  // namespace sql

// In the order of Sql.
inline constexpr SqlText kSqlTable[] = {
    {Sql::kBeginWrite, "BEGIN IMMEDIATE", "BEGIN IMMEDIATE", "BEGIN IMMEDIATE"},
    {Sql::kCommit, "COMMIT", "COMMIT", "COMMIT"},
    {Sql::kRollback, "ROLLBACK", "ROLLBACK", "ROLLBACK"},
    {Sql::kSavepoint, "SAVEPOINT quorvel_call", "SAVEPOINT quorvel_call", "SAVEPOINT quorvel_call"},
    {Sql::kRelease, "RELEASE quorvel_call", "RELEASE quorvel_call", "RELEASE quorvel_call"},
    {Sql::kRollbackTo, "ROLLBACK TO quorvel_call", "ROLLBACK TO quorvel_call",
     "ROLLBACK TO quorvel_call"},
    // A read transaction: the several lookups of one listing step, or the reads of several
    // calls, see one snapshot.
    {Sql::kBeginRead, "BEGIN", "BEGIN", "BEGIN"},
    {Sql::kFindKey, "SELECT id FROM keys WHERE path = ?1", sql::kFindKeyByName,
     sql::kFindKeyByName},
    {Sql::kKeyAlive, sql::kKeyAlive, sql::kKeyAlive, sql::kKeyAlive},
    // Both in one snapshot: a parent removed and made again is not the parent.
    {Sql::kFindBelow,
     "SELECT (SELECT 1 FROM keys WHERE id = ?1), (SELECT id FROM keys WHERE path = ?2)", nullptr,
     nullptr},
    {Sql::kReadValue,
     "SELECT 0, v.type, ifnull(nullif(v.size, 0), length(CAST(v.data AS BLOB))), v.data FROM keys "
     "AS k"
     " LEFT JOIN value_heads AS v ON v.key = k.id AND v.fold = ?2 WHERE k.id = ?1",
     sql::kReadValueSecond, sql::kReadValueFirst},
    // One row for the key (?1, its folded path) and the value (?2, its folded name), whenever
    // the parent (?3, NULL when it cannot have been removed) is still there: a NULL key when
    // there is no such key, a NULL type when the key has no such value.
    {Sql::kReadValueAt,
     "SELECT 0, v.type, ifnull(nullif(v.size, 0), length(CAST(v.data AS BLOB))), v.data, k.id"
     " FROM (SELECT 1)"
     " LEFT JOIN keys AS k ON k.path = ?1"
     " LEFT JOIN value_heads AS v ON v.key = k.id AND v.fold = ?2"
     " WHERE ?3 IS NULL OR EXISTS (SELECT 1 FROM keys WHERE id = ?3)",
     nullptr, nullptr},
    // What of a value does not fit in its row, in order; read only for a value that has parts.
    {Sql::kValueParts, "SELECT data FROM value_tails WHERE key = ?1 AND fold = ?2 ORDER BY part",
     nullptr, nullptr},
    // The key's own time, and in the second layout its values' latest; the first has none.
    {Sql::kKeyWritten, "SELECT written, NULL FROM keys WHERE id = ?1",
     "SELECT written, (SELECT max(written) FROM vals WHERE key = ?1) FROM keys WHERE id = ?1",
     "SELECT NULL, NULL FROM keys WHERE id = ?1"},
    // The first layout counts no removals: its hives were never written by code that removes.
    {Sql::kReadRemovals, "SELECT removals FROM hive", "SELECT removals FROM hive", nullptr},
    // The key's own row comes first, so that a listing of a removed key tells so.
    {Sql::kSubkeyAt,
     "SELECT c.name, c.class, c.written, NULL, c.path, c.parent FROM keys AS k LEFT JOIN"
     " (SELECT id, parent, path, name, class, written FROM keys WHERE parent = ?1"
     " ORDER BY path LIMIT 1 OFFSET ?2) AS c ON 1 WHERE k.id = ?1",
     "SELECT c.name, c.class, c.written, (SELECT max(written) FROM vals WHERE key = c.id),"
     " c.path, c.parent FROM keys AS k LEFT JOIN"
     " (SELECT id, parent, path, name, class, written FROM keys WHERE parent = ?1"
     " ORDER BY quorvel_fold(name), id LIMIT 1 OFFSET ?2) AS c ON 1 WHERE k.id = ?1",
     "SELECT c.name, c.class, NULL, NULL, c.path, c.parent FROM keys AS k LEFT JOIN"
     " (SELECT id, parent, path, name, class FROM keys WHERE parent = ?1"
     " ORDER BY quorvel_fold(name), id LIMIT 1 OFFSET ?2) AS c ON 1 WHERE k.id = ?1"},
    // The values' write times are read for a subkey only, not for the rows passed over.
    {Sql::kSubkeyFrom,
     "SELECT c.name, c.class, c.written, CASE WHEN c.parent = ?1 THEN NULL END, c.path,"
     " c.parent FROM keys AS k LEFT JOIN"
     " (SELECT id, parent, path, name, class, written FROM keys WHERE path >= ?2"
     " ORDER BY path LIMIT 1) AS c ON 1 WHERE k.id = ?1",
     nullptr, nullptr},
    // Each value's row, then its parts in order, in one statement and so in one snapshot.
    {Sql::kValueAt,
     "WITH v AS (SELECT fold, name, type, ifnull(nullif(size, 0), length(CAST(data AS BLOB))) AS "
     "size, data"
     " FROM value_heads WHERE key = ?1"
     " ORDER BY fold LIMIT 1 OFFSET ?2)"
     " SELECT 0, v.name, v.type, v.size, v.data, v.fold FROM keys AS k LEFT JOIN v ON 1"
     " WHERE k.id = ?1 UNION ALL SELECT p.part, NULL, NULL, NULL, p.data, p.fold FROM v"
     " JOIN value_tails AS p ON p.key = ?1 AND p.fold = v.fold ORDER BY 6, 1",
     sql::kValueAtEarlier, sql::kValueAtEarlier},
    {Sql::kValueFrom,
     "WITH v AS (SELECT fold, name, type, ifnull(nullif(size, 0), length(CAST(data AS BLOB))) AS "
     "size, data"
     " FROM value_heads WHERE key = ?1"
     " AND fold >= ?2 ORDER BY fold LIMIT ?3)"
     " SELECT 0, v.name, v.type, v.size, v.data, v.fold FROM keys AS k LEFT JOIN v ON 1"
     " WHERE k.id = ?1 UNION ALL SELECT p.part, NULL, NULL, NULL, p.data, p.fold FROM v"
     " JOIN value_tails AS p ON p.key = ?1 AND p.fold = v.fold ORDER BY 6, 1",
     nullptr, nullptr},
    // A new key takes an id above every id ever removed.
    {Sql::kInsertKey,
     "INSERT INTO keys(id, parent, name, path, class, written)"
     " VALUES((SELECT max((SELECT max(id) FROM keys), top_removed) + 1 FROM hive),"
     " ?1, ?2, ?3, ?4, ?5)",
     nullptr, nullptr},
    {Sql::kTopKeyId, "SELECT max((SELECT max(id) FROM keys), top_removed) FROM hive", nullptr,
     nullptr},
    {Sql::kWriteValue,
     "INSERT INTO value_heads(key, fold, name, type, size, data)"
     " VALUES(?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(key, fold) DO UPDATE SET"
     " type = excluded.type, size = excluded.size, data = excluded.data",
     nullptr, nullptr},
    {Sql::kInsertPart, "INSERT INTO value_tails(key, fold, part, data) VALUES(?1, ?2, ?3, ?4)",
     nullptr, nullptr},
    {Sql::kDeleteParts, "DELETE FROM value_tails WHERE key = ?1 AND fold = ?2", nullptr, nullptr},
    {Sql::kTouchKey, "UPDATE keys SET written = ?2 WHERE id = ?1", nullptr, nullptr},
    {Sql::kDeleteValue, "DELETE FROM value_heads WHERE key = ?1 AND fold = ?2", nullptr, nullptr},
    {Sql::kFindRemovable,
     "SELECT id, parent, EXISTS(SELECT 1 FROM keys WHERE parent = k.id)"
     " FROM keys AS k WHERE path = ?1",
     nullptr, nullptr},
    {Sql::kDeleteValuesOf, "DELETE FROM value_heads WHERE key = ?1", nullptr, nullptr},
    {Sql::kDeletePartsOf, "DELETE FROM value_tails WHERE key = ?1", nullptr, nullptr},
    {Sql::kDeleteKeyRow, "DELETE FROM keys WHERE id = ?1", nullptr, nullptr},
    {Sql::kCountRemoval,
     "UPDATE hive SET removals = removals + 1, top_removed = max(top_removed, ?1)", nullptr,
     nullptr},
    // The folded names of a key's values, for the read index when the key is removed.
    {Sql::kValueFoldsOf, "SELECT CAST(fold AS BLOB) FROM value_heads WHERE key = ?1", nullptr,
     nullptr},
};

constexpr bool sql_table_in_order() {
    if (sizeof kSqlTable / sizeof kSqlTable[0] != kSqlCount) return false;
    for (std::size_t i = 0; i < kSqlCount; ++i) {
        if (static_cast<std::size_t>(kSqlTable[i].name) != i) return false;
    }
    return true;
}
static_assert(sql_table_in_order(), "kSqlTable lists every Sql once, in order");

// The statement's SQL for a hive of this layout; null when a connection to it never runs it.
inline const char* sql_text(Sql name, std::uint32_t layout) {
    const SqlText& text = kSqlTable[static_cast<std::size_t>(name)];
    if (reads_as_current(layout)) return text.current;
    return layout >= kSecondHiveSchemaVersion ? text.second : text.first;
}

}  // namespace quorvel::service
