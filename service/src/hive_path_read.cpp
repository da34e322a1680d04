// A value read by its key's path: the key and the value found by one statement, in one
// snapshot, where a read through a handle finds the key when it is opened and the value when it
// is queried.
#include "hive_connection.h"
#include "hive_schema.h"
#include "hive_statements.h"

namespace quorvel::service {
namespace {

// One row for the key (?1, its folded path) and the value (?2, its folded name), whenever the
// parent (?3, NULL when it cannot have been removed) is still there: a NULL key when there is
// no such key, a NULL type when the key has no such value; then one row for each of the value's
// parts, in order.
constexpr const char* kReadValueAtSql =
    "SELECT 0, v.type, v.size, v.data, k.id FROM (SELECT 1)"
    " LEFT JOIN keys AS k ON k.path = ?1"
    " LEFT JOIN value_rows AS v ON v.key = k.id AND v.fold = ?2"
    " WHERE ?3 IS NULL OR EXISTS (SELECT 1 FROM keys WHERE id = ?3)"
    " UNION ALL SELECT part, NULL, NULL, data, NULL FROM value_parts"
    " WHERE key = (SELECT id FROM keys WHERE path = ?1) AND fold = ?2 ORDER BY 1";

enum Column { kPart, kType, kSize, kData, kKey };

}  // namespace

LONG HiveConnection::read_value_at(const OpenKey& parent, std::string_view folded_path,
                                   std::string_view folded_name, DWORD* type, BYTE* data,
                                   DWORD* size) {
    // A hive of an earlier layout has no folded paths to join on: key, then value.
    if (layout_ < kHiveSchemaVersion) {
        std::int64_t key = kUnresolvedKey;
        const LONG found = find_from(parent, folded_path, &key);
        return found == ERROR_SUCCESS ? read_value(key, folded_name, type, data, size) : found;
    }
    const bool parent_may_be_gone = may_have_been_removed(parent);
    // As read_value: the stamp is taken before SQLite reads, and nothing is kept in a batch.
    CommitStamp stamp;
    const bool watched = !in_batch_ && commit_watch_.current(&stamp);
    if (watched) {
        recent_values_.observe(stamp);
        // Whether the parent is still there is the statement's to tell.
        const KnownKey* known = parent_may_be_gone ? nullptr : known_keys_.find(0, folded_path);
        if (known != nullptr && known_keys_sound()) {
            if (const ValueCache::Entry* value = recent_values_.find(known->id, folded_name)) {
                return deliver_value(value->type, value->data.data(), value->data.size(), type,
                                     data, size);
            }
        }
    }
    if (!read_value_at_) {
        const LONG prepared = prepare(kReadValueAtSql, &read_value_at_);
        if (prepared != ERROR_SUCCESS) return prepared;
    }

    read_under(watched, stamp);
    const AttachAfterRead attach(commit_watch_, db_.get(), !watched && !in_batch_);
    StatementUse use(read_value_at_.get());
    sqlite3_stmt* statement = use.get();
    int result = bind_text_blob(statement, 1, folded_path);
    if (result == SQLITE_OK) result = bind_text_blob(statement, 2, folded_name);
    if (result == SQLITE_OK) {
        result = parent_may_be_gone ? sqlite3_bind_int64(statement, 3, parent.id)
                                    : sqlite3_bind_null(statement, 3);
    }
    if (result != SQLITE_OK) return fail(result);
    result = sqlite3_step(statement);
    // No key row: the parent is gone (its value parts, if any, would come first).
    if (result == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (result != SQLITE_ROW) return fail(result);
    if (sqlite3_column_int64(statement, kPart) != 0) return ERROR_KEY_DELETED;
    if (sqlite3_column_type(statement, kKey) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;
    const std::int64_t key = sqlite3_column_int64(statement, kKey);
    // A path too long to keep is simply looked up again next time.
    static_cast<void>(
        known_keys_.insert(0, folded_path, [key](KnownKey& known) { known.id = key; }));
    if (sqlite3_column_type(statement, kType) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;

    const auto stored_type = static_cast<DWORD>(sqlite3_column_int64(statement, kType));
    const void* bytes = nullptr;
    std::size_t length = 0;
    const LONG status = gather_value(statement, kSize, kData, &bytes, &length);
    if (status != ERROR_SUCCESS) return status;
    if (watched) recent_values_.offer(key, folded_name, stored_type, bytes, length);
    return deliver_value(stored_type, bytes, length, type, data, size);
}

}  // namespace quorvel::service
