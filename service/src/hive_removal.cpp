// Removing values and keys, and what keeps handles and the found-keys cache sound once keys
// can go: row ids are never reused, and every removal is counted in the hive.
#include <algorithm>

#include "file_time.h"
#include "hive_connection.h"
#include "hive_schema.h"
#include "hive_statements.h"

namespace quorvel::service {
namespace {

std::size_t depth_of(std::string_view folded_path) {
    if (folded_path.empty()) return 0;
    return 1 +
           static_cast<std::size_t>(std::count(folded_path.begin(), folded_path.end(), kSeparator));
}

}  // namespace

bool HiveConnection::known_keys_sound() {
    if (!has_sql(Sql::kReadRemovals)) {
        known_keys_.clear();
        return false;
    }
    // A batch holds the hive's write lock: no other connection removes keys meanwhile, and
    // this one forgets its entries itself when it removes one (delete_key).
    if (in_batch_) return true;
    // The stamp is taken before the count is read: a removal committed in between moves the
    // stamp, and the count is read again on the next call.
    CommitStamp stamp;
    const bool watched = commit_watch_.current(&stamp);
    if (watched && removals_stamp_valid_ && stamp == removals_stamp_) return true;
    read_under(watched, stamp);
    const AttachAfterRead attach(commit_watch_, db_.get(), !watched);
    Query query(*this, Sql::kReadRemovals);
    bool found = false;
    // Unread, the count trusts nothing: the entries go, and the call looks its key up.
    if (query.step(&found) != ERROR_SUCCESS || !found) {
        known_keys_.clear();
        removals_stamp_valid_ = false;
        return false;
    }
    const std::int64_t removals = sqlite3_column_int64(query.get(), 0);
    removals_stamp_ = stamp;
    removals_stamp_valid_ = watched;
    if (removals == removals_seen_) return true;
    // Entries found from now on were looked up after this count was read.
    known_keys_.clear();
    removals_seen_ = removals;
    return false;
}

LONG HiveConnection::check_alive(std::int64_t key) {
    begin_read();
    Query query(*this, Sql::kKeyAlive);
    bool found = false;
    const LONG status = query.bind(1, key).step(&found);
    if (status != ERROR_SUCCESS) return status;
    return found ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

LONG HiveConnection::find_below(std::int64_t parent, std::string_view folded_path,
                                std::int64_t* id) {
    begin_read();
    Query query(*this, Sql::kFindBelow);
    bool found = false;
    const LONG status = query.bind(1, parent).bind_blob(2, folded_path).step(&found);
    if (status != ERROR_SUCCESS) return status;
    // The statement always gives its one row.
    if (!found) return fail(SQLITE_DONE);
    if (sqlite3_column_type(query.get(), 0) == SQLITE_NULL) return ERROR_KEY_DELETED;
    if (sqlite3_column_type(query.get(), 1) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;
    *id = sqlite3_column_int64(query.get(), 1);
    return ERROR_SUCCESS;
}

bool HiveConnection::describe_removed_values(ReadIndexWriter& index, std::int64_t key,
                                             std::string_view folded_path) {
    Query query(*this, Sql::kValueFoldsOf);
    query.bind(1, key);
    for (;;) {
        bool found = false;
        if (query.step(&found) != ERROR_SUCCESS) return false;
        if (!found) return true;
        const void* fold = sqlite3_column_blob(query.get(), 0);
        const int length = sqlite3_column_bytes(query.get(), 0);
        if (length < 0 || (fold == nullptr && length > 0)) return false;
        index.remove_value(folded_path, std::string_view(static_cast<const char*>(fold),
                                                         static_cast<std::size_t>(length)));
    }
}

LONG HiveConnection::delete_value(std::int64_t key, std::string_view folded_path,
                                  std::string_view folded_name) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    Transaction transaction(*this);
    LONG status = transaction.begin();
    if (status != ERROR_SUCCESS) return status;
    {
        // Touching the key's write time also tells whether the key is still there.
        Query touch(*this, Sql::kTouchKey);
        status = touch.bind(1, key).bind(2, file_time_now()).run();
        if (status != ERROR_SUCCESS) return status;
        if (sqlite3_changes(db_.get()) == 0) return ERROR_KEY_DELETED;
    }
    {
        Query remove(*this, Sql::kDeleteValue);
        status = remove.bind(1, key).bind_blob(2, folded_name).run();
        if (status != ERROR_SUCCESS) return status;
        if (sqlite3_changes(db_.get()) == 0) return ERROR_FILE_NOT_FOUND;
    }
    {
        Query remove_parts(*this, Sql::kDeleteParts);
        status = remove_parts.bind(1, key).bind_blob(2, folded_name).run();
        if (status != ERROR_SUCCESS) return status;
    }
    if (ReadIndexWriter* index = index_changes()) {
        index->describe();
        index->remove_value(folded_path, folded_name);
    }
    return transaction.commit();
}

LONG HiveConnection::delete_key(const HiveKey& parent, std::string_view folded_path,
                                bool root_is_closed, std::string_view protected_path) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    Transaction transaction(*this);
    LONG status = transaction.begin();
    if (status != ERROR_SUCCESS) return status;
    if (may_have_been_removed(parent)) {
        status = check_alive(parent.id);
        if (status != ERROR_SUCCESS) return status;
    }

    std::int64_t id = kUnresolvedKey;
    std::int64_t parent_id = kUnresolvedKey;
    {
        Query query(*this, Sql::kFindRemovable);
        bool found = false;
        status = query.bind_blob(1, folded_path).step(&found);
        if (status != ERROR_SUCCESS) return status;
        if (!found) return ERROR_FILE_NOT_FOUND;
        id = sqlite3_column_int64(query.get(), 0);
        parent_id = sqlite3_column_int64(query.get(), 1);
        const bool has_subkeys = sqlite3_column_int64(query.get(), 2) != 0;
        // A hive's root, and below a closed root the keys nothing can be made beside, would
        // never come back: the platform refuses to remove its hives' own keys too.
        const bool kept = id == kRootKeyId || (root_is_closed && depth_of(folded_path) == 1) ||
                          folded_path == protected_path;
        if (kept || has_subkeys) return ERROR_ACCESS_DENIED;
    }
    // Its values leave the read index with it: the index finds a value by its key's path, which
    // a key made again at that path would have too.
    if (ReadIndexWriter* index = index_changes()) {
        index->describe();
        if (!describe_removed_values(*index, id, folded_path)) index->rebuild_needed();
    }
    for (const Sql step :
         {Sql::kDeleteValuesOf, Sql::kDeletePartsOf, Sql::kDeleteKeyRow, Sql::kCountRemoval}) {
        Query query(*this, step);
        status = query.bind(1, id).run();
        if (status != ERROR_SUCCESS) return status;
    }
    {
        Query touch(*this, Sql::kTouchKey);
        status = touch.bind(1, parent_id).bind(2, file_time_now()).run();
        if (status != ERROR_SUCCESS) return status;
    }
    if (in_batch_) known_keys_.erase(0, folded_path);
    return transaction.commit();
}

}  // namespace quorvel::service
