// What the hive connection's source files share: names bound as blobs (never as SQL text),
// and the write transaction that leaves the hive as it was on any error.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "hive_connection.h"
#include "hive_key.h"
#include "hive_schema.h"
#include "sqlite_handles.h"
#include "stored_name.h"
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

// The first of several results of SQLite's bind calls that is a failure; SQLITE_OK if none.
// Binding on after a failed bind is harmless: the statement is not stepped.
inline int first_failure(std::initializer_list<int> results) {
    for (const int result : results) {
        if (result != SQLITE_OK) return result;
    }
    return SQLITE_OK;
}

// RegQueryValueExA's contract for one stored value: the size alone with no buffer,
// ERROR_MORE_DATA and the size needed when the buffer is too small.
[[nodiscard]] LONG deliver_value(DWORD stored_type, const void* bytes, std::size_t length,
                                 DWORD* type, BYTE* data, DWORD* size);

// The size column of a value of size bytes: its size where it has parts, else 0 (the row's data
// says it).
inline sqlite3_int64 stored_size(std::size_t size) {
    return size > kValueHeadBytes ? static_cast<sqlite3_int64>(size) : 0;
}

// Stores what of data does not fit in a value's own row (past kValueHeadBytes) as the value's
// parts, with insert_part: INSERT INTO value_tails(key, fold, part, data) VALUES(?1..?4).
[[nodiscard]] LONG store_value_parts(sqlite3_stmt* insert_part, std::int64_t key,
                                     std::string_view fold, std::string_view data);

// The statement, written for the current layout, as it reads a hive of the layout: in the third
// layout the value tables have their earlier names (hive_schema.h).
std::string in_layout_of(std::string_view sql, std::uint32_t layout);

// Takes content of an earlier layout, copied into keys (with that layout's folded paths) and,
// from layouts 1 and 2, a table vals (temporary, in the caller's transaction, dropped here), or,
// from layouts 3 and 4, value_heads and value_tails with that layout's folds, to the current
// layout as a hive of it is taken up: every name folded again, every value into value_heads and
// value_tails. Content of the current layout is left as it is.
[[nodiscard]] LONG refold_restored_content(sqlite3* db, std::uint32_t layout);

// Predefined keys stand for a hive's root or for a key that cannot be removed (HKEY_CLASSES_ROOT
// is known by its path); any other key a handle names may have been removed since.
inline bool may_have_been_removed(const HiveKey& key) {
    return key.id != kUnresolvedKey && key.id != kRootKeyId;
}

// One use of a statement of the table (hive_sql.h), prepared on first use, reset and its
// bindings let go when the use ends, so that no statement holds a read transaction of its own
// between calls and no bound data outlives the call. Every failure, to prepare, bind or step,
// is kept and returned by the next step: none is lost.
class HiveConnection::Query {
  public:
    Query(HiveConnection& connection, Sql name) : connection_(connection) {
        // Whatever the call did before, no statement reads in a snapshot older than the stamp.
        connection.end_kept_snapshot_if_stale();
        status_ = connection.statement(name, &statement_);
    }
    ~Query() {
        if (statement_ == nullptr) return;
        // reset repeats the last step's failure, which step() has already handed on; clearing
        // bindings cannot fail.
        static_cast<void>(sqlite3_reset(statement_));
        static_cast<void>(sqlite3_clear_bindings(statement_));
    }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& bind(int index, std::int64_t value) {
        if (status_ == ERROR_SUCCESS) note(sqlite3_bind_int64(statement_, index, value));
        return *this;
    }
    Query& bind_blob(int index, std::string_view bytes) {
        if (status_ == ERROR_SUCCESS) note(bind_text_blob(statement_, index, bytes));
        return *this;
    }
    // A value's name as given, in the form its row stores beside fold (stored_name.h).
    Query& bind_name(int index, std::string_view fold, std::string_view name) {
        if (status_ == ERROR_SUCCESS) note(bind_stored_name(statement_, index, fold, name));
        return *this;
    }
    Query& bind_null(int index) {
        if (status_ == ERROR_SUCCESS) note(sqlite3_bind_null(statement_, index));
        return *this;
    }
    // One step: *row tells whether it stands on a row or at the end.
    [[nodiscard]] LONG step(bool* row) {
        *row = false;
        if (status_ != ERROR_SUCCESS) return status_;
        const int result = sqlite3_step(statement_);
        if (result == SQLITE_ROW || result == SQLITE_DONE) {
            *row = result == SQLITE_ROW;
            return ERROR_SUCCESS;
        }
        status_ = connection_.fail(result);
        return status_;
    }
    // A statement that returns no rows, run to its end.
    [[nodiscard]] LONG run() {
        bool row = false;
        const LONG status = step(&row);
        return status == ERROR_SUCCESS && row ? connection_.fail(SQLITE_ROW) : status;
    }
    // For reading columns, and for gather_value, which steps on through a value's parts.
    sqlite3_stmt* get() const { return statement_; }

  private:
    void note(int result) {
        if (result != SQLITE_OK) status_ = connection_.fail(result);
    }

    HiveConnection& connection_;
    sqlite3_stmt* statement_ = nullptr;
    LONG status_ = ERROR_SUCCESS;
};

// Rolls back unless committed, so that an error anywhere in a multi-statement change leaves
// the hive as it was. Inside a batch it is a savepoint: the call is still all or nothing, and
// what it did becomes part of the batch.
class HiveConnection::Transaction {
  public:
    explicit Transaction(HiveConnection& connection) : connection_(connection) {}
    ~Transaction() {
        if (!open_) return;
        // Undoing cannot be refused where it matters: should SQLite have rolled the
        // transaction back already (a full disk), there is nothing left to undo, and the call
        // has its failure to report.
        if (in_batch_) {
            static_cast<void>(connection_.run(Sql::kRollbackTo));
            static_cast<void>(connection_.run(Sql::kRelease));
            // Keys found while the savepoint stood may be gone with it.
            connection_.forget_cached();
        } else {
            static_cast<void>(connection_.run(Sql::kRollback));
        }
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    [[nodiscard]] LONG begin() {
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
        const LONG status = connection_.run(in_batch_ ? Sql::kSavepoint : Sql::kBeginWrite);
        open_ = status == ERROR_SUCCESS;
        return status;
    }
    [[nodiscard]] LONG commit() {
        const LONG status = connection_.run(in_batch_ ? Sql::kRelease : Sql::kCommit);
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
