// A hive connection as a writer of its hive's read index (read_index.h): the index is marked
// from SQLite's commit hook, once SQLite holds the write lock and before the commit can be
// seen, and brought up to date after the commit, from the list of what the transaction changed
// or, when there is none, from the hive itself.
#include <sqlite3.h>

#include "hive_connection.h"
#include "hive_identity.h"
#include "hive_statements.h"
#include "read_index.h"

namespace quorvel::service {

bool HiveConnection::keeps_read_index() const {
    return writable_ && !index_path_.empty() && layout_ >= read_index_first_layout();
}

LONG HiveConnection::begin_read_index() {
    // A commit that no one finished (none should be) leaves the index for a build.
    if (index_writer_.holding()) index_writer_.finish(false, {});
    if (!keeps_read_index() || sqlite3_txn_state(db_.get(), "main") != SQLITE_TXN_WRITE) {
        return ERROR_SUCCESS;
    }
    // Called once the commit hook has found the connection's file still at the hive's path.
    index_writer_.stamp_files_of(location_.file);
    return index_writer_.begin(index_path_, watch_.file(), layout_);
}

bool HiveConnection::begin_read_index_checkpoint() {
    // A connection whose file is no longer the hive changes no index.
    if (!keeps_read_index() || replaced_) return false;
    index_writer_.stamp_files_of(location_.file);
    return index_writer_.begin_checkpoint(index_path_, watch_.file(), layout_);
}

void HiveConnection::restamp_read_index_after_close() {
    if (!wrote_) return;
    restamp_after_close_.restamp = begin_read_index_checkpoint();
    restamp_after_close_.writer = &index_writer_;
}

HiveConnection::RestampAfterClose::~RestampAfterClose() {
    if (writer != nullptr) writer->end_checkpoint(restamp);
}

void HiveConnection::finish_read_index(bool committed) {
    if (!index_writer_.holding()) {
        index_writer_.forget_changes();
        return;
    }
    ReadIndexWriter::Contents contents;
    contents.scan = [this](const auto& value) { return scan_for_read_index(value); };
    // Known by now: the WAL hook runs as the commit ends (hive_checkpoint.cpp).
    if (checkpoint_due_) index_writer_.checkpoint_follows();
    index_writer_.finish(committed, contents);
}

bool HiveConnection::scan_for_read_index(
    const std::function<void(std::string_view, std::string_view, DWORD, std::string_view)>& value) {
    // No other writer can commit while the index's lock is held. Key by key (the keys' rows
    // first, each key's values found by the value table's key), every value with its key's
    // path. A value is whole in its row when its size (0 there: the row's data) is the data's.
    static constexpr const char* kValues =
        "SELECT CAST(k.path AS BLOB), CAST(v.fold AS BLOB), v.type, CAST(v.data AS BLOB)"
        " FROM keys AS k CROSS JOIN value_heads AS v ON v.key = k.id"
        " WHERE ifnull(nullif(v.size, 0), length(CAST(v.data AS BLOB))) ="
        " length(CAST(v.data AS BLOB)) AND length(CAST(v.data AS BLOB)) <= 900";
    static_assert(kMaxIndexedValueBytes == 900 && kValueHeadBytes >= 900,
                  "the values indexed are those whose bytes are all in their row");
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), kValues, -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    Statement statement(raw);
    auto blob = [raw](int column) {
        const void* bytes = sqlite3_column_blob(raw, column);
        const int length = sqlite3_column_bytes(raw, column);
        return std::string_view(
            static_cast<const char*>(bytes),
            bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
    };
    int result;
    while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
        value(blob(0), blob(1), static_cast<DWORD>(sqlite3_column_int64(raw, 2)), blob(3));
    }
    return result == SQLITE_DONE;
}

}  // namespace quorvel::service
