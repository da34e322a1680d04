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
    if (!read_removals_) {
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
    StatementUse use(read_removals_.get());
    const int result = sqlite3_step(use.get());
    if (result != SQLITE_ROW) {
        known_keys_.clear();
        removals_stamp_valid_ = false;
        return false;
    }
    const std::int64_t removals = sqlite3_column_int64(use.get(), 0);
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
    StatementUse use(key_alive_.get());
    sqlite3_bind_int64(use.get(), 1, key);
    const int result = sqlite3_step(use.get());
    if (result == SQLITE_ROW) return ERROR_SUCCESS;
    return result == SQLITE_DONE ? ERROR_KEY_DELETED : fail(result);
}

LONG HiveConnection::find_below(std::int64_t parent, std::string_view folded_path,
                                std::int64_t* id) {
    begin_read();
    StatementUse use(find_below_.get());
    sqlite3_bind_int64(use.get(), 1, parent);
    int result = bind_text_blob(use.get(), 2, folded_path);
    if (result != SQLITE_OK) return fail(result);
    result = sqlite3_step(use.get());
    if (result != SQLITE_ROW) return fail(result);
    if (sqlite3_column_type(use.get(), 0) == SQLITE_NULL) return ERROR_KEY_DELETED;
    if (sqlite3_column_type(use.get(), 1) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;
    *id = sqlite3_column_int64(use.get(), 1);
    return ERROR_SUCCESS;
}

LONG HiveConnection::delete_value(std::int64_t key, std::string_view folded_name) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    Transaction transaction(*this);
    LONG status = transaction.begin();
    if (status != ERROR_SUCCESS) return status;
    {
        // Touching the key's write time also tells whether the key is still there.
        StatementUse touch(touch_key_.get());
        sqlite3_bind_int64(touch.get(), 1, key);
        sqlite3_bind_int64(touch.get(), 2, file_time_now());
        const int result = sqlite3_step(touch.get());
        if (result != SQLITE_DONE) return fail(result);
        if (sqlite3_changes(db_.get()) == 0) return ERROR_KEY_DELETED;
    }
    {
        StatementUse use(delete_value_.get());
        sqlite3_bind_int64(use.get(), 1, key);
        int result = bind_text_blob(use.get(), 2, folded_name);
        if (result != SQLITE_OK) return fail(result);
        result = sqlite3_step(use.get());
        if (result != SQLITE_DONE) return fail(result);
        if (sqlite3_changes(db_.get()) == 0) return ERROR_FILE_NOT_FOUND;
    }
    {
        StatementUse use(delete_parts_.get());
        sqlite3_bind_int64(use.get(), 1, key);
        bind_text_blob(use.get(), 2, folded_name);
        const int result = sqlite3_step(use.get());
        if (result != SQLITE_DONE) return fail(result);
    }
    if (ReadIndexWriter* index = index_changes()) {
        index->describe();
        index->remove_value(key, folded_name);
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
        StatementUse use(find_removable_.get());
        int result = bind_text_blob(use.get(), 1, folded_path);
        if (result != SQLITE_OK) return fail(result);
        result = sqlite3_step(use.get());
        if (result == SQLITE_DONE) return ERROR_FILE_NOT_FOUND;
        if (result != SQLITE_ROW) return fail(result);
        id = sqlite3_column_int64(use.get(), 0);
        parent_id = sqlite3_column_int64(use.get(), 1);
        const bool has_subkeys = sqlite3_column_int64(use.get(), 2) != 0;
        // A hive's root, and below a closed root the keys nothing can be made beside, would
        // never come back: the platform refuses to remove its hives' own keys too.
        const bool kept = id == kRootKeyId || (root_is_closed && depth_of(folded_path) == 1) ||
                          folded_path == protected_path;
        if (kept || has_subkeys) return ERROR_ACCESS_DENIED;
    }
    for (sqlite3_stmt* statement : {delete_values_of_.get(), delete_parts_of_.get(),
                                    delete_key_row_.get(), count_removal_.get()}) {
        StatementUse use(statement);
        sqlite3_bind_int64(use.get(), 1, id);
        const int result = sqlite3_step(use.get());
        if (result != SQLITE_DONE) return fail(result);
    }
    {
        StatementUse touch(touch_key_.get());
        sqlite3_bind_int64(touch.get(), 1, parent_id);
        sqlite3_bind_int64(touch.get(), 2, file_time_now());
        const int result = sqlite3_step(touch.get());
        if (result != SQLITE_DONE) return fail(result);
    }
    if (in_batch_) known_keys_.erase(0, folded_path);
    // Its values go with it: no path leads to its row id any more, and row ids are never
    // given again.
    if (ReadIndexWriter* index = index_changes()) {
        index->describe();
        index->remove_key(folded_path);
    }
    return transaction.commit();
}

}  // namespace quorvel::service
