// A value read by its key's path: the key and the value found by one statement, in one
// snapshot, where a read through a handle finds the key when it is opened and the value when it
// is queried.
#include "hive_connection.h"
#include "hive_schema.h"
#include "hive_statements.h"

namespace quorvel::service {
namespace {

// The columns of Sql::kReadValueAt (hive_sql.h).
enum Column { kPart, kType, kSize, kData, kKey };

}  // namespace

LONG HiveConnection::read_value_at(const HiveKey& parent, std::string_view folded_path,
                                   std::string_view folded_name, DWORD* type, BYTE* data,
                                   DWORD* size) {
    // A hive of an earlier layout has no folded paths to join on: key, then value.
    if (!reads_as_current(layout_)) {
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
    read_under(watched, stamp);
    const AttachAfterRead attach(commit_watch_, db_.get(), !watched && !in_batch_);
    Query query(*this, Sql::kReadValueAt);
    query.bind_blob(1, folded_path).bind_blob(2, folded_name);
    if (parent_may_be_gone) {
        query.bind(3, parent.id);
    } else {
        query.bind_null(3);
    }
    bool found = false;
    LONG status = query.step(&found);
    if (status != ERROR_SUCCESS) return status;
    // No row: the parent is gone.
    if (!found) return ERROR_KEY_DELETED;
    sqlite3_stmt* statement = query.get();
    if (sqlite3_column_type(statement, kKey) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;
    const std::int64_t key = sqlite3_column_int64(statement, kKey);
    // A path too long to keep is simply looked up again next time.
    static_cast<void>(
        known_keys_.insert(0, folded_path, [key](KnownKey& known) { known.id = key; }));
    if (sqlite3_column_type(statement, kType) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;

    const auto stored_type = static_cast<DWORD>(sqlite3_column_int64(statement, kType));
    const void* bytes = nullptr;
    std::size_t length = 0;
    status = gather_value(statement, kSize, kData, key, folded_name, &bytes, &length);
    if (status != ERROR_SUCCESS) return status;
    if (watched) recent_values_.offer(key, folded_name, stored_type, bytes, length);
    return deliver_value(stored_type, bytes, length, type, data, size);
}

}  // namespace quorvel::service
