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
    return index_writer_.begin(index_path_, watch_.file(), layout_);
}

void HiveConnection::finish_read_index(bool committed) {
    if (!index_writer_.holding()) {
        index_writer_.forget_changes();
        return;
    }
    ReadIndexWriter::Contents contents;
    contents.scan = [this](const auto& key, const auto& value) {
        return scan_for_read_index(key, value);
    };
    index_writer_.finish(committed, contents);
}

bool HiveConnection::scan_for_read_index(
    const std::function<void(std::string_view, std::int64_t)>& key,
    const std::function<void(std::int64_t, std::string_view, DWORD, std::string_view)>& value) {
    // No other writer can commit while the index's lock is held: the two reads see one state.
    // A value is whole in its row when its size (0 there: the row's data) is the data's.
    static constexpr const char* kKeys = "SELECT CAST(path AS BLOB), id FROM keys";
    static constexpr const char* kValues =
        "SELECT key, CAST(fold AS BLOB), type, CAST(data AS BLOB) FROM value_heads"
        " WHERE ifnull(nullif(size, 0), length(CAST(data AS BLOB))) = length(CAST(data AS BLOB))"
        " AND length(CAST(data AS BLOB)) <= 900";
    static_assert(kMaxIndexedValueBytes == 900 && kValueHeadBytes >= 900,
                  "the values indexed are those whose bytes are all in their row");
    for (const char* sql : {kKeys, kValues}) {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) {
            sqlite3_finalize(raw);
            return false;
        }
        Statement statement(raw);
        int result;
        while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
            auto blob = [raw](int column) {
                const void* bytes = sqlite3_column_blob(raw, column);
                const int length = sqlite3_column_bytes(raw, column);
                return std::string_view(
                    static_cast<const char*>(bytes),
                    bytes != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
            };
            if (sql == kKeys) {
                key(blob(0), sqlite3_column_int64(raw, 1));
            } else {
                value(sqlite3_column_int64(raw, 0), blob(1),
                      static_cast<DWORD>(sqlite3_column_int64(raw, 2)), blob(3));
            }
        }
        if (result != SQLITE_DONE) return false;
    }
    return true;
}

}  // namespace quorvel::service
