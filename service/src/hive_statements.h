// What the hive connection's source files share: names bound as blobs (never as SQL text),
// and the write transaction that leaves the hive as it was on any error.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "hive_connection.h"
#include "hive_key.h"
#include "hive_schema.h"
#include "sqlite_handles.h"
#include "writer_queue.h"

namespace quorvel::service {

// SQLite binds a null pointer as NULL, not as x'': empty blobs point here.
inline constexpr char kEmptyBlob[1] = {0};

inline int bind_blob(sqlite3_stmt* statement, int index, const void* data, std::size_t size) {
    return sqlite3_bind_blob64(statement, index, size ? data : kEmptyBlob, size, SQLITE_STATIC);
}

inline int bind_text_blob(sqlite3_stmt* statement, int index, std::string_view text) {
    return bind_blob(statement, index, text.data(), text.size());
}

// The size column of a value of size bytes: its size where it has parts, else 0 (the row's data
// says it).
inline sqlite3_int64 stored_size(std::size_t size) {
    return size > kValueHeadBytes ? static_cast<sqlite3_int64>(size) : 0;
}

// Stores what of data does not fit in a value's own row (past kValueHeadBytes) as the value's
// parts, with insert_part: INSERT INTO value_parts(key, fold, part, data) VALUES(?1..?4).
LONG store_value_parts(sqlite3_stmt* insert_part, std::int64_t key, std::string_view fold,
                       std::string_view data);

// Takes content of an earlier layout, copied into keys (with that layout's folded paths) and a
// table vals (temporary, in the caller's transaction, dropped here), to the current layout as a
// hive of it is taken up: every name folded again, every value into value_rows and value_parts.
LONG refold_restored_content(sqlite3* db);

// Predefined keys stand for a hive's root or for a key that cannot be removed (HKEY_CLASSES_ROOT
// is known by its path); any other key a handle names may have been removed since.
inline bool may_have_been_removed(const HiveKey& key) {
    return key.id != kUnresolvedKey && key.id != kRootKeyId;
}

// Rolls back unless committed, so that an error anywhere in a multi-statement change leaves
// the hive as it was. Inside a batch it is a savepoint: the call is still all or nothing, and
// what it did becomes part of the batch.
class HiveConnection::Transaction {
  public:
    explicit Transaction(HiveConnection& connection) : connection_(connection) {}
    ~Transaction() {
        if (!open_) return;
        if (in_batch_) {
            StatementUse undo(connection_.rollback_to_.get());
            sqlite3_step(undo.get());
            StatementUse release(connection_.release_.get());
            sqlite3_step(release.get());
            // Keys found while the savepoint stood may be gone with it.
            connection_.forget_cached();
        } else {
            StatementUse use(connection_.rollback_.get());
            sqlite3_step(use.get());
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    LONG begin() {
        // A change reads the hive as it is now, under the write lock.
        connection_.end_kept_snapshot();
        in_batch_ = connection_.in_batch_;
        if (in_batch_) {
            const LONG intact = connection_.check_batch();
            if (intact != ERROR_SUCCESS) return intact;
            connection_.count_batch_change();
        } else {
            // The batch holds the turn for its whole length.
            const LONG waited = turn_.begin(connection_.writer_queue_);
            if (waited != ERROR_SUCCESS) return waited;
        }
        if (!in_batch_) connection_.index_writer_.forget_changes();
        const LONG status = connection_.step_done(in_batch_ ? connection_.savepoint_.get()
                                                            : connection_.begin_.get());
        open_ = status == ERROR_SUCCESS;
        return status;
    }
    LONG commit() {
        const LONG status = connection_.step_done(in_batch_ ? connection_.release_.get()
                                                            : connection_.commit_.get());
        if (!in_batch_) connection_.finish_read_index(status == ERROR_SUCCESS);
        if (status == ERROR_SUCCESS) {
            open_ = false;
            // Checkpoints and the published copy need no turn: the next writer need not wait.
            turn_.end();
            // A batch checkpoints and publishes when it commits as a whole.
            if (!in_batch_) {
                connection_.checkpoint_if_due();
                connection_.after_commit();
            }
        }
        return status;
    }

  private:
    HiveConnection& connection_;
    bool open_ = false;
    bool in_batch_ = false;
    // Ends after the destructor's rollback.
    WriterTurn turn_;
};

}  // namespace quorvel::service
