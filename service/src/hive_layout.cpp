// The hive's layout as this connection finds it, and the statements that depend on it.
#include <string>

#include "hive_connection.h"
#include "hive_schema.h"
#include "hive_statements.h"
#include "sqlite_status.h"

namespace quorvel::service {
namespace {

LONG read_layout(sqlite3* db, std::uint32_t* layout) {
    sqlite3_stmt* raw = nullptr;
    int result = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &raw, nullptr);
    Statement statement(raw);
    if (result != SQLITE_OK) return status_from_sqlite(result);
    result = sqlite3_step(raw);
    if (result != SQLITE_ROW) return status_from_sqlite(result);
    *layout = static_cast<std::uint32_t>(sqlite3_column_int64(raw, 0));
    return ERROR_SUCCESS;
}

LONG exec(sqlite3* db, const char* sql) {
    return status_from_sqlite(sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

}  // namespace

LONG HiveConnection::bring_layout_up_to_date() {
    sqlite3* db = db_.get();
    LONG status = read_layout(db, &layout_);
    if (status != ERROR_SUCCESS || layout_ >= kHiveSchemaVersion || !writable_) return status;
    // Another process may be taking the hive up at the same moment: look again under the
    // write lock.
    status = exec(db, "BEGIN IMMEDIATE");
    if (status != ERROR_SUCCESS) return status;
    status = read_layout(db, &layout_);
    if (status == ERROR_SUCCESS && layout_ < kHiveSchemaVersion) {
        status = exec(db, kUpgradeFromFirstLayoutSql);
    }
    if (status == ERROR_SUCCESS) status = exec(db, "COMMIT");
    if (status != ERROR_SUCCESS) {
        exec(db, "ROLLBACK");
        return status;
    }
    return read_layout(db, &layout_);
}

LONG HiveConnection::prepare_statements() {
    // A connection to a hive of the first layout only reads (one that may write has taken the
    // hive up), and reads no write times: there are none.
    const bool current = layout_ >= kHiveSchemaVersion;
    const std::string key_written =
        current ? "written, (SELECT max(written) FROM vals WHERE key = ?1)" : "NULL, NULL";

    LONG status = prepare("SELECT 1 FROM keys WHERE id = ?1", &key_alive_);
    // Both in one snapshot: a parent removed and made again is not the parent.
    if (status == ERROR_SUCCESS) {
        status = prepare(
            "SELECT (SELECT 1 FROM keys WHERE id = ?1), (SELECT id FROM keys WHERE path = ?2)",
            &find_below_);
    }
    if (status == ERROR_SUCCESS) status = prepare_listing_statements(current);
    if (status == ERROR_SUCCESS) {
        const std::string sql = "SELECT " + key_written + " FROM keys WHERE id = ?1";
        status = prepare(sql.c_str(), &key_written_);
    }
    if (status != ERROR_SUCCESS || !current) return status;

    status = prepare("SELECT removals FROM hive", &read_removals_);
    if (status != ERROR_SUCCESS || !writable_) return status;
    status = prepare("UPDATE keys SET written = ?2 WHERE id = ?1", &touch_key_);
    if (status == ERROR_SUCCESS) {
        status = prepare("DELETE FROM vals WHERE key = ?1 AND fold = ?2", &delete_value_);
    }
    if (status == ERROR_SUCCESS) {
        status = prepare(
            "SELECT id, parent, EXISTS(SELECT 1 FROM keys WHERE parent = k.id)"
            " FROM keys AS k WHERE path = ?1",
            &find_removable_);
    }
    if (status == ERROR_SUCCESS) {
        status = prepare("DELETE FROM vals WHERE key = ?1", &delete_values_of_);
    }
    if (status == ERROR_SUCCESS)
        status = prepare("DELETE FROM keys WHERE id = ?1", &delete_key_row_);
    if (status == ERROR_SUCCESS) {
        status =
            prepare("UPDATE hive SET removals = removals + 1, top_removed = max(top_removed, ?1)",
                    &count_removal_);
    }
    return status;
}

}  // namespace quorvel::service
