// Listing a key's subkeys and values, one entry a call, as the platform's enumeration does.
//
// The index-th entry by folded name is found by counting from the first (OFFSET), which costs
// as much as the index is large; a listing that goes index by index instead continues from the
// entry its handle's last call stood at (see listing_cursor.h), one index lookup a step:
// - values by (key, fold), the primary key of value_heads;
// - subkeys by their folded paths, which sort as their names do and hold the key's path as a
//   prefix. The rows in between are the subtrees of earlier subkeys, each passed over in one
//   lookup: a subtree's paths are the subkey's path and a backslash, then anything, so all of
//   them come before the subkey's path and ']', the character after the backslash.
// A listing of values that goes on from its last step also reads the values after it, in the
// same snapshot, and answers the next steps from them while the hive is unchanged.
// A connection to a hive of an earlier layout (which only reads, and orders by names folded
// afresh, not by what the hive stored) always counts from the first entry.
#include <algorithm>
#include <string>
#include <vector>

#include "hive_connection.h"
#include "hive_statements.h"
#include "stored_name.h"

namespace quorvel::service {
namespace {

// Only subkeys whose names begin the last one's are passed over, so more than a name has
// bytes cannot happen in a sound hive; past this many the hive is taken as damaged.
constexpr int kMaxSubtreesPassed = 1024;

// Columns of both subkey statements.
enum SubkeyColumn { kName, kClass, kOwnWritten, kValuesWritten, kPath, kParent };

// The later of a key's own write time and its values'; either may be unknown (NULL).
std::int64_t later_write(sqlite3_stmt* statement, int own, int values) {
    return std::max(sqlite3_column_int64(statement, own), sqlite3_column_int64(statement, values));
}

std::string_view blob_column(sqlite3_stmt* statement, int column) {
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    if (bytes == nullptr || size <= 0) return {};
    return std::string_view(bytes, static_cast<std::size_t>(size));
}

// What the paths of a key's subkeys start with.
std::string children_prefix(std::string_view folded_path) {
    std::string prefix(folded_path);
    if (!prefix.empty()) prefix.push_back(kSeparator);
    return prefix;
}

// The first blob that sorts after `blob`.
std::string just_after(std::string_view blob) {
    std::string next(blob);
    next.push_back('\0');
    return next;
}

// Where a listing can go on from the handle's last position: the same entry again (a caller
// retrying with larger buffers) or the one after it. False when it must count from the first.
bool continues(const ListingCursor& cursor, Listing listing, DWORD index, bool watched,
               const CommitStamp& stamp, std::string* from, bool* after) {
    ListingCursor::Position last;
    if (!watched || !cursor.recall(listing, &last) || last.stamp != stamp) return false;
    if (last.index == index) {
        *after = false;
    } else if (index > 0 && last.index == index - 1) {
        *after = true;
    } else {
        return false;
    }
    *from = std::move(last.fold);
    return true;
}

LONG read_subkey(sqlite3_stmt* statement, std::string* path,
                 const std::function<LONG(const HiveConnection::SubkeyEntry&)>& take) {
    HiveConnection::SubkeyEntry entry;
    entry.name = blob_column(statement, kName);
    if (entry.name.empty()) return ERROR_BADDB;
    if (sqlite3_column_type(statement, kClass) != SQLITE_NULL) {
        entry.key_class = static_cast<const char*>(sqlite3_column_blob(statement, kClass));
        entry.class_length = static_cast<std::size_t>(sqlite3_column_bytes(statement, kClass));
        if (entry.key_class == nullptr) entry.key_class = kEmptyBlob;
    }
    entry.written = later_write(statement, kOwnWritten, kValuesWritten);
    path->assign(blob_column(statement, kPath));
    return take(entry);
}

}  // namespace

// A read transaction, so that the several lookups of one step see one snapshot.
class HiveConnection::ReadSnapshot {
  public:
    explicit ReadSnapshot(HiveConnection& connection) : connection_(connection) {}
    ~ReadSnapshot() {
        // Ending a read transaction loses nothing, whatever COMMIT answers.
        if (open_) static_cast<void>(connection_.run(Sql::kCommit));
    }
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;
    LONG begin() {
        // A batch is a transaction already: its own snapshot, its own changes included.
        if (connection_.in_batch_) return ERROR_SUCCESS;
        // A snapshot of its own, begun now: the one kept between calls may be older than the
        // listing position's stamp.
        connection_.end_kept_snapshot();
        const LONG status = connection_.run(Sql::kBeginRead);
        open_ = status == ERROR_SUCCESS;
        return status;
    }

  private:
    HiveConnection& connection_;
    bool open_ = false;
};

LONG HiveConnection::subkey_by_offset(std::int64_t key, DWORD index, std::string* path,
                                      const std::function<LONG(const SubkeyEntry&)>& take) {
    begin_read();
    Query query(*this, Sql::kSubkeyAt);
    bool found = false;
    const LONG status = query.bind(1, key).bind(2, index).step(&found);
    if (status != ERROR_SUCCESS) return status;
    if (!found) return ERROR_KEY_DELETED;
    if (sqlite3_column_type(query.get(), kName) == SQLITE_NULL) return ERROR_NO_MORE_ITEMS;
    return read_subkey(query.get(), path, take);
}

LONG HiveConnection::subkey_after(std::int64_t key, std::string_view folded_path, std::string from,
                                  std::string* path,
                                  const std::function<LONG(const SubkeyEntry&)>& take) {
    const std::string prefix = children_prefix(folded_path);
    ReadSnapshot snapshot(*this);
    LONG status = snapshot.begin();
    if (status != ERROR_SUCCESS) return status;
    for (int passed = 0; passed < kMaxSubtreesPassed; ++passed) {
        Query query(*this, Sql::kSubkeyFrom);
        bool stepped = false;
        status = query.bind(1, key).bind_blob(2, from).step(&stepped);
        if (status != ERROR_SUCCESS) return status;
        if (!stepped) return ERROR_KEY_DELETED;
        sqlite3_stmt* row = query.get();
        const std::string_view found = blob_column(row, kPath);
        if (sqlite3_column_type(row, kPath) == SQLITE_NULL ||
            found.substr(0, prefix.size()) != prefix) {
            return ERROR_NO_MORE_ITEMS;
        }
        if (sqlite3_column_type(row, kParent) == SQLITE_INTEGER &&
            sqlite3_column_int64(row, kParent) == key) {
            return read_subkey(row, path, take);
        }
        // A key deeper down, in the subtree of the subkey whose name comes next in its path.
        const std::size_t end = found.find(kSeparator, prefix.size());
        if (end == std::string_view::npos || end == prefix.size()) return ERROR_BADDB;
        from.assign(found.substr(0, end));
        from.push_back(static_cast<char>(kSeparator + 1));
    }
    return ERROR_BADDB;
}

LONG HiveConnection::subkey_at(std::int64_t key, std::string_view folded_path, DWORD index,
                               ListingCursor& cursor,
                               const std::function<LONG(const SubkeyEntry&)>& take) {
    // The stamp is taken before SQLite reads, so that a commit the read may have seen moves it.
    CommitStamp stamp;
    const bool watched = listing_stamp(&stamp);
    std::string from;
    bool after = false;
    std::string path;
    LONG status = ERROR_SUCCESS;
    if (!reads_as_current(layout_)) {
        status = subkey_by_offset(key, index, &path, take);
        path.clear();
    } else if (index == 0) {
        status =
            subkey_after(key, folded_path, just_after(children_prefix(folded_path)), &path, take);
    } else if (continues(cursor, Listing::kSubkeys, index, watched, stamp, &from, &after)) {
        status = subkey_after(key, folded_path, after ? just_after(from) : from, &path, take);
    } else {
        status = subkey_by_offset(key, index, &path, take);
    }
    if (!watched) commit_watch_.attach(db_.get());
    if (path.empty() || !watched) {
        cursor.forget(Listing::kSubkeys);
    } else {
        cursor.remember(Listing::kSubkeys, index, path, stamp);
    }
    return status;
}

namespace {

// Columns of both value statements: one row for the value, then one for each of its parts.
enum ValueColumn { kPart, kValueName, kType, kSize, kData, kFold };

// The value whose row the statement stands on, its parts put together. The statement is left
// on the next value's row (*more) or at the end.
LONG read_value_rows(sqlite3_stmt* statement, ListingCursor::AheadValue* value, bool* more) {
    value->fold.assign(blob_column(statement, kFold));
    const LONG named = given_name(statement, kValueName, value->fold, &value->name);
    if (named != ERROR_SUCCESS) return named;
    value->type = static_cast<DWORD>(sqlite3_column_int64(statement, kType));
    const sqlite3_int64 size = sqlite3_column_int64(statement, kSize);
    value->data.assign(blob_column(statement, kData));
    *more = false;
    int result;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        if (sqlite3_column_int64(statement, kPart) == 0) {
            *more = true;
            break;
        }
        value->data.append(blob_column(statement, kData));
    }
    if (result != SQLITE_ROW && result != SQLITE_DONE) return ERROR_REGISTRY_IO_FAILED;
    // Parts missing or left over: the hive is not as this service writes it.
    return static_cast<sqlite3_int64>(value->data.size()) == size ? ERROR_SUCCESS : ERROR_BADDB;
}

// The values after the first of a listing step, while they fit what a cursor keeps.
std::vector<ListingCursor::AheadValue> read_ahead(sqlite3_stmt* statement) {
    std::vector<ListingCursor::AheadValue> ahead;
    std::size_t bytes = 0;
    bool more = true;
    while (more && ahead.size() < ListingCursor::kMaxAheadValues) {
        ListingCursor::AheadValue value;
        if (read_value_rows(statement, &value, &more) != ERROR_SUCCESS) break;
        bytes += value.fold.size() + value.name.size() + value.data.size();
        if (bytes > ListingCursor::kMaxAheadBytes) break;
        ahead.push_back(std::move(value));
    }
    return ahead;
}

HiveConnection::ValueEntry entry_of(const ListingCursor::AheadValue& value) {
    HiveConnection::ValueEntry entry;
    entry.name = value.name;
    entry.type = value.type;
    entry.data = reinterpret_cast<const BYTE*>(value.data.data());
    entry.size = value.data.size();
    return entry;
}

}  // namespace

LONG HiveConnection::value_at(std::int64_t key, DWORD index, ListingCursor& cursor,
                              const std::function<LONG(const ValueEntry&)>& take) {
    CommitStamp stamp;
    const bool current = reads_as_current(layout_);
    const bool watched = listing_stamp(&stamp) && current;
    if (watched && index > 0) {
        ListingCursor::AheadValue ahead;
        if (cursor.take_ahead(index, stamp, &ahead)) return take(entry_of(ahead));
    }
    std::string from;
    bool after = false;
    const bool seek = current && (index == 0 || continues(cursor, Listing::kValues, index, watched,
                                                          stamp, &from, &after));
    if (after) from.push_back('\0');
    // In the snapshot kept between calls only while it is the one the stamp names.
    if (!in_batch_) read_under(watched, stamp);
    const AttachAfterRead attach(commit_watch_, db_.get(), !watched);
    Query query(*this, seek ? Sql::kValueFrom : Sql::kValueAt);
    query.bind(1, key);
    if (seek) {
        // A listing that goes on from its last step is read ahead; one that jumps about is not.
        query.bind_blob(2, from).bind(3, after && watched ? ListingCursor::kMaxAheadValues + 1 : 1);
    } else {
        query.bind(2, index);
    }
    bool found = false;
    const LONG stepped = query.step(&found);
    if (stepped != ERROR_SUCCESS) return stepped;
    if (!found) return ERROR_KEY_DELETED;
    sqlite3_stmt* row = query.get();
    if (sqlite3_column_type(row, kFold) == SQLITE_NULL) return ERROR_NO_MORE_ITEMS;

    ListingCursor::AheadValue value;
    bool more = false;
    const LONG read = read_value_rows(row, &value, &more);
    if (read != ERROR_SUCCESS) return read;
    const LONG status = take(entry_of(value));
    if (!watched) {
        cursor.forget(Listing::kValues);
        return status;
    }
    cursor.remember(
        Listing::kValues, index, value.fold, stamp,
        seek && after && more ? read_ahead(row) : std::vector<ListingCursor::AheadValue>());
    return status;
}

std::int64_t HiveConnection::listing_steps() const {
    std::int64_t steps = 0;
    for (const Sql name : {Sql::kSubkeyAt, Sql::kSubkeyFrom, Sql::kValueAt, Sql::kValueFrom}) {
        const Statement& statement = statements_[static_cast<std::size_t>(name)];
        if (statement) steps += sqlite3_stmt_status(statement.get(), SQLITE_STMTSTATUS_VM_STEP, 0);
    }
    return steps;
}

LONG HiveConnection::last_write_time(std::int64_t key, std::int64_t* written) {
    begin_read();
    Query query(*this, Sql::kKeyWritten);
    bool found = false;
    const LONG status = query.bind(1, key).step(&found);
    if (status != ERROR_SUCCESS) return status;
    if (!found) return ERROR_KEY_DELETED;
    *written = later_write(query.get(), 0, 1);
    return ERROR_SUCCESS;
}

}  // namespace quorvel::service
