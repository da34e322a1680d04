#include "hive_connection.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "file_time.h"
#include "folder_trust.h"
#include "hive_file.h"
#include "hive_location.h"
#include "hive_schema.h"
#include "hive_statements.h"
#include "kept_snapshots.h"
#include "sqlite_status.h"
#include "stored_name.h"
#include "system_calls.h"

namespace quorvel::service {
namespace {

// Long enough for any writer in another process to finish; each registry write is small.
constexpr int kBusyTimeoutMs = 10000;

}  // namespace

LONG deliver_value(DWORD stored_type, const void* bytes, std::size_t length, DWORD* type,
                   BYTE* data, DWORD* size) {
    const auto needed = static_cast<DWORD>(length);
    if (type != nullptr) *type = stored_type;
    if (data == nullptr) {
        if (size != nullptr) *size = needed;
        return ERROR_SUCCESS;
    }
    // The caller checked that a buffer comes with its size.
    const DWORD capacity = *size;
    *size = needed;
    if (capacity < needed) return ERROR_MORE_DATA;
    if (needed > 0) std::memcpy(data, bytes, needed);
    return ERROR_SUCCESS;
}

LONG HiveConnection::open(HiveKind hive, HiveUse use, std::unique_ptr<HiveConnection>* connection) {
    HiveLocation location;
    LONG status = locate_hive(hive, &location);
    if (status != ERROR_SUCCESS) return status;
    // A hive replaced while it is being opened is opened again: the connection must know
    // which file it has.
    constexpr int kAttempts = 5;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        status = ERROR_FILE_NOT_FOUND;
        if (location.folder.exists()) {
            status = check_registry_folder(location.directory, location.root_may_own_directory);
            if (status != ERROR_SUCCESS) return status;
            status = check_hive_files(location.file);
        }
        if (status == ERROR_FILE_NOT_FOUND) {
            if (use == HiveUse::kRead) return open_stand_in(hive, location.file, connection);
            status = create_hive_file(location, hive);
            // A user who may not make the hive reads it as the empty hive it would be, and is
            // refused every write by the stand-in, as by a hive they may not write.
            if (status == ERROR_ACCESS_DENIED) {
                return open_stand_in(hive, location.file, connection);
            }
            if (status == ERROR_SUCCESS) status = check_hive_files(location.file);
        }
        if (status != ERROR_SUCCESS) return status;
        std::unique_ptr<HiveConnection> opened(new HiveConnection(hive));
        status = opened->open_file(location);
        if (status == kHiveReplaced) continue;
        if (status != ERROR_SUCCESS) return status;
        *connection = std::move(opened);
        return ERROR_SUCCESS;
    }
    return ERROR_REGISTRY_IO_FAILED;
}

bool HiveConnection::replaced_after_looking(bool look_now) {
    if (!replaced_ && generation_ != current_hive_generation(hive_)) replaced_ = true;
    if (!replaced_ && !(look_now ? watch_.still_at_path() : watch_.still_at_path_lately())) {
        mark_replaced();
    }
    return replaced_;
}

bool HiveConnection::holds(const HiveKey& key) const {
    if (key.made_in_batch && key.made_in_batch->discarded.load(std::memory_order_acquire)) {
        return false;
    }
    return !may_have_been_removed(key) || key.generation == generation_;
}

void HiveConnection::mark_replaced() {
    if (replaced_) return;
    replaced_ = true;
    // A new published copy is the same hive: handles found in the last one hold. So is a file
    // read immutable that is still at the path when a writer starts a WAL beside it.
    if (published_ || (immutable_ && watch_.file_still_at_path())) return;
    forget_hive_file(hive_, generation_);
}

int HiveConnection::before_commit(void* connection) {
    auto* self = static_cast<HiveConnection*>(connection);
    // SQLite holds the hive's write lock here: no commit of ours can slip in between.
    if (!self->watch_.still_at_path()) {
        self->mark_replaced();
        return 1;  // SQLite rolls the transaction back
    }
    // Readers must stop trusting the read index before the commit can be seen: a commit the
    // index cannot be marked for is not made.
    return self->begin_read_index() == ERROR_SUCCESS ? 0 : 1;
}

LONG HiveConnection::open_stand_in(HiveKind hive, const std::string& file,
                                   std::unique_ptr<HiveConnection>* connection) {
    std::unique_ptr<HiveConnection> opened(new HiveConnection(hive));
    opened->stands_in_for_ = file;
    // Stands in for no file: what it could be replaced by is for hive_appeared to tell.
    opened->generation_ = current_hive_generation(hive);
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(
        ":memory:", &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE,
        nullptr);
    opened->db_.reset(raw);
    if (result != SQLITE_OK) return opened->fail(result);
    LONG status = fill_new_hive(raw, hive);
    if (status == ERROR_SUCCESS) status = opened->configure();
    if (status != ERROR_SUCCESS) return status;
    *connection = std::move(opened);
    return ERROR_SUCCESS;
}

bool HiveConnection::hive_appeared() const {
    return stands_in() && path_present(stands_in_for_);
}

LONG HiveConnection::fail(int result) {
    // Whatever failed, nothing was committed, and the call is to be made on the hive now there.
    if (replaced_) return kHiveReplaced;
    if ((result & 0xFF) == SQLITE_CANTOPEN && db_) {
        const int error = sqlite3_system_errno(db_.get());
        if (error != 0) return status_from_errno(error);
    }
    return status_from_sqlite(result);
}

LONG HiveConnection::configure() {
    sqlite3* db = db_.get();
    // SQLite opens a file it may not write read-only; writes then follow the file's
    // permissions.
    writable_ = !stands_in() && sqlite3_db_readonly(db, "main") == 0;
    // It hands back the hook it replaces: there was none.
    static_cast<void>(sqlite3_commit_hook(db, before_commit, this));
    checkpoint_after_turns();
    int result = sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (result != SQLITE_OK) return fail(result);
    // Keep the -wal and -shm files when the last connection closes: a user who may only read
    // the hive cannot create them, and SQLite cannot read a WAL database without them. (A
    // stand-in lives in memory, without either, and refuses the control.)
    int persist = 1;
    static_cast<void>(sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist));
    // The file may have been made by anyone who can write it: run none of its own code, and
    // use no connection that could not be told so.
    result = first_failure({sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr),
                            sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr),
                            sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr),
                            sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr)});
    if (result != SQLITE_OK) return fail(result);
    // A process that only reads writes nothing to the hive when it closes: the checkpoint
    // that SQLite runs when the last connection closes is left to the hive's writers (the
    // WAL keeps every commit until one runs). It is back on from this connection's first
    // commit (after_commit). A SQLite that refuses it checkpoints as before, which is safe.
    static_cast<void>(sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr));
    // FULL syncs the WAL at every commit: a value stored is on disk when the call returns.
    // The size limit only trims the persistent WAL after checkpoints.
    const std::string settings =
        "PRAGMA synchronous=FULL; PRAGMA journal_size_limit=4194304;"
        " PRAGMA cache_size=-" +
        std::to_string(kPageCacheKiB) + ";";
    const int pragmas = sqlite3_exec(db, settings.c_str(), nullptr, nullptr, nullptr);
    if (pragmas != SQLITE_OK) return fail(pragmas);

    LONG status = register_functions();
    if (status == ERROR_SUCCESS) status = bring_layout_up_to_date();
    if (status != ERROR_SUCCESS) return status;

    // A hive always has its root as row 1; without it this is not a hive we can use.
    std::int64_t root = kUnresolvedKey;
    status = find_key({}, &root);
    if (status == ERROR_FILE_NOT_FOUND || (status == ERROR_SUCCESS && root != kRootKeyId)) {
        return ERROR_BADDB;
    }
    return status;
}

LONG HiveConnection::statement(Sql name, sqlite3_stmt** statement) {
    Statement& slot = statements_[static_cast<std::size_t>(name)];
    if (!slot) {
        const char* sql = sql_text(name, layout_);
        // A connection to a hive of an earlier layout only reads, through its own statements.
        if (sql == nullptr) return ERROR_REGISTRY_IO_FAILED;
        const std::string text = in_layout_of(sql, layout_);
        sqlite3_stmt* raw = nullptr;
        const int result = sqlite3_prepare_v3(db_.get(), text.c_str(), -1,
                                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
        slot.reset(raw);
        if (result != SQLITE_OK) return fail(result);
    }
    *statement = slot.get();
    return ERROR_SUCCESS;
}

LONG HiveConnection::run(Sql name) {
    Query query(*this, name);
    return query.run();
}

void HiveConnection::read_under(bool watched, const CommitStamp& stamp) {
    if (in_batch_) return;
    // Asked of SQLite, the stamp is read inside the snapshot and would never move; a file
    // opened immutable takes no locks to save.
    if (!watched || immutable_ || commit_watch_.asks_sqlite()) {
        end_kept_snapshot();
        return;
    }
    // A WAL long enough for checkpoints to copy is left to them: a checkpoint can copy no
    // commit past the oldest snapshot, nor start the WAL afresh while any is open, and a
    // reader that calls often enough never goes idle. Each read then takes a snapshot of its
    // own, as SQLite does by itself, until a writer has started the WAL again.
    if (stamp.wal_frames() >= static_cast<std::uint32_t>(kCheckpointFrames)) {
        end_kept_snapshot();
        return;
    }
    sqlite3* db = db_.get();
    const std::int64_t now = snapshot_clock_ns();
    // A statement's failure may have ended the transaction under it: then a new one.
    if (snapshot_kept_ && stamp == snapshot_stamp_ && sqlite3_get_autocommit(db) == 0) {
        snapshot_used_.store(now, std::memory_order_relaxed);
        return;
    }
    end_kept_snapshot();
    // Inside a change's own transaction: its reads are its own.
    if (sqlite3_get_autocommit(db) == 0) return;
    if (!watched_by_timer_) {
        if (!watch_snapshots_of(this)) return;
        watched_by_timer_ = true;
    }
    // BEGIN takes no lock: the snapshot is the one the first read finds, which is this stamp's
    // or a later one. A later one only ends the snapshot sooner.
    // Should BEGIN fail, each statement reads in a snapshot of its own, as without.
    if (run(Sql::kBeginRead) != ERROR_SUCCESS) return;
    snapshot_kept_ = true;
    snapshot_stamp_ = stamp;
    snapshot_used_.store(now, std::memory_order_relaxed);
    snapshot_kept();
}

void HiveConnection::begin_read() {
    if (in_batch_) return;
    CommitStamp stamp;
    const bool watched = commit_watch_.current(&stamp);
    read_under(watched, stamp);
}

void HiveConnection::end_kept_snapshot_if_stale() {
    if (!snapshot_kept_) return;
    CommitStamp now;
    if (!commit_watch_.current(&now) || now != snapshot_stamp_) end_kept_snapshot();
}

void HiveConnection::end_kept_snapshot() {
    if (!snapshot_kept_) return;
    snapshot_kept_ = false;
    snapshot_used_.store(kNotKept, std::memory_order_relaxed);
    snapshot_ended();
    if (sqlite3_get_autocommit(db_.get()) != 0) return;
    if (run(Sql::kCommit) == ERROR_SUCCESS) return;
    // Ending a read cannot lose anything; should COMMIT refuse, ROLLBACK ends it all the same,
    // and its own status tells nothing more.
    static_cast<void>(run(Sql::kRollback));
}

LONG HiveConnection::find_key(std::string_view folded_path, std::int64_t* id) {
    if (const KnownKey* known = known_keys_.find(0, folded_path);
        known != nullptr && known_keys_sound()) {
        *id = known->id;
        return ERROR_SUCCESS;
    }
    begin_read();
    if (!reads_as_current(layout_)) return find_key_by_names(folded_path, id);
    Query query(*this, Sql::kFindKey);
    bool found = false;
    const LONG status = query.bind_blob(1, folded_path).step(&found);
    if (status != ERROR_SUCCESS) return status;
    if (!found) return ERROR_FILE_NOT_FOUND;
    const std::int64_t row = sqlite3_column_int64(query.get(), 0);
    *id = row;
    // A path too long to keep is simply looked up again next time.
    static_cast<void>(
        known_keys_.insert(0, folded_path, [row](KnownKey& known) { known.id = row; }));
    return ERROR_SUCCESS;
}

LONG HiveConnection::find_key_by_names(std::string_view folded_path, std::int64_t* id) {
    if (folded_path.empty()) {
        const LONG status = check_alive(kRootKeyId);
        if (status != ERROR_SUCCESS)
            return status == ERROR_KEY_DELETED ? ERROR_FILE_NOT_FOUND : status;
    }
    std::int64_t current = kRootKeyId;
    std::size_t start = 0;
    while (!folded_path.empty() && start <= folded_path.size()) {
        std::size_t end = folded_path.find(kSeparator, start);
        if (end == std::string_view::npos) end = folded_path.size();
        Query query(*this, Sql::kFindKey);
        bool found = false;
        const LONG status = query.bind(1, current)
                                .bind_blob(2, folded_path.substr(start, end - start))
                                .step(&found);
        if (status != ERROR_SUCCESS) return status;
        if (!found) return ERROR_FILE_NOT_FOUND;
        current = sqlite3_column_int64(query.get(), 0);
        start = end + 1;
    }
    *id = current;
    return ERROR_SUCCESS;
}

LONG HiveConnection::resolve(const HiveKey& key, std::int64_t* id) {
    if (key.id != kUnresolvedKey) {
        *id = key.id;
        return ERROR_SUCCESS;
    }
    return find_key(key.path, id);
}

LONG HiveConnection::find_from(const HiveKey& parent, std::string_view folded_path,
                               std::int64_t* id) {
    if (!may_have_been_removed(parent)) return find_key(folded_path, id);
    if (!reads_as_current(layout_)) {
        // Two snapshots, which a hive that nobody may write cannot tell apart.
        const LONG status = check_alive(parent.id);
        return status == ERROR_SUCCESS ? find_key(folded_path, id) : status;
    }
    return find_below(parent.id, folded_path, id);
}

LONG HiveConnection::create_keys(const HiveKey& parent, const KeyPath& path, const char* key_class,
                                 bool root_is_closed, CreatedKey* created) {
    // Most calls open a key that exists: one lookup, no write lock.
    const std::string full = join_folded(parent.path, path.folded);
    LONG status = find_from(parent, full, &created->id);
    if (status != ERROR_FILE_NOT_FOUND) {
        created->created = false;
        return status;
    }
    if (!writable_) return ERROR_ACCESS_DENIED;

    Transaction transaction(*this);
    status = transaction.begin();
    if (status != ERROR_SUCCESS) return status;
    // Under the write lock: a parent removed since the lookup above gets no new keys.
    if (may_have_been_removed(parent)) {
        status = check_alive(parent.id);
        if (status != ERROR_SUCCESS) return status;
    }
    std::int64_t current = kUnresolvedKey;
    status = resolve(parent, &current);
    if (status != ERROR_SUCCESS) return status;
    const std::int64_t now = file_time_now();

    // A key made holds no values: nothing the read index holds changes.
    if (ReadIndexWriter* index = index_changes()) index->describe();
    std::string prefix = parent.path;
    std::uint32_t made = 0;
    for (std::size_t i = 0; i < path.names.size(); ++i) {
        const std::string_view name = path.names[i];
        if (!prefix.empty()) prefix.push_back(kSeparator);
        append_folded(prefix, name);
        std::int64_t existing = kUnresolvedKey;
        status = find_key(prefix, &existing);
        if (status == ERROR_SUCCESS) {
            current = existing;
            continue;
        }
        if (status != ERROR_FILE_NOT_FOUND) return status;
        if (i == 0 && root_is_closed && parent.path.empty()) return ERROR_ACCESS_DENIED;
        if (++made > kMaxLevelsCreatedPerCall) return ERROR_INVALID_PARAMETER;
        // A new subkey is a write to the key it is made in, as the platform counts writes.
        if (made == 1) {
            Query touch(*this, Sql::kTouchKey);
            status = touch.bind(1, current).bind(2, now).run();
            if (status != ERROR_SUCCESS) return status;
        }

        Query insert(*this, Sql::kInsertKey);
        insert.bind(1, current).bind_blob(2, name).bind_blob(3, prefix);
        const bool last = i + 1 == path.names.size();
        if (last && key_class != nullptr) {
            insert.bind_blob(4, std::string_view(key_class));
        } else {
            insert.bind_null(4);
        }
        status = insert.bind(5, now).run();
        if (status != ERROR_SUCCESS) return status;
        current = sqlite3_last_insert_rowid(db_.get());
    }
    status = transaction.commit();
    if (status != ERROR_SUCCESS) return status;
    created->id = current;
    created->created = made > 0;
    return ERROR_SUCCESS;
}

LONG HiveConnection::read_value(std::int64_t key, std::string_view folded_name, DWORD* type,
                                BYTE* data, DWORD* size) {
    // The stamp is taken before SQLite reads, so a row that a commit overtakes is filed under
    // a stamp that is already gone and is never served.
    // Inside a batch the hive changes without a commit: nothing read is kept.
    CommitStamp stamp;
    const bool watched = !in_batch_ && commit_watch_.current(&stamp);
    if (watched) {
        recent_values_.observe(stamp);
        if (const ValueCache::Entry* known = recent_values_.find(key, folded_name)) {
            return deliver_value(known->type, known->data.data(), known->data.size(), type, data,
                                 size);
        }
    }

    read_under(watched, stamp);
    const AttachAfterRead attach(commit_watch_, db_.get(), !watched && !in_batch_);
    Query query(*this, Sql::kReadValue);
    bool found = false;
    LONG status = query.bind(1, key).bind_blob(2, folded_name).step(&found);
    if (status != ERROR_SUCCESS) return status;
    if (!found) return ERROR_KEY_DELETED;
    if (sqlite3_column_type(query.get(), 1) == SQLITE_NULL) return ERROR_FILE_NOT_FOUND;

    const auto stored_type = static_cast<DWORD>(sqlite3_column_int64(query.get(), 1));
    const void* bytes = nullptr;
    std::size_t length = 0;
    status = gather_value(query.get(), 2, 3, key, folded_name, &bytes, &length);
    if (status != ERROR_SUCCESS) return status;
    if (watched) recent_values_.offer(key, folded_name, stored_type, bytes, length);
    return deliver_value(stored_type, bytes, length, type, data, size);
}

LONG HiveConnection::gather_value(sqlite3_stmt* statement, int size_column, int data_column,
                                  std::int64_t key, std::string_view fold, const void** bytes,
                                  std::size_t* length) {
    const sqlite3_int64 size = sqlite3_column_int64(statement, size_column);
    const void* head = sqlite3_column_blob(statement, data_column);
    const int head_length = sqlite3_column_bytes(statement, data_column);
    if (head_length < 0 || (head == nullptr && head_length > 0)) return ERROR_NOT_ENOUGH_MEMORY;
    if (size < head_length || size > 0xFFFFFFFFll) return ERROR_BADDB;
    if (size == head_length) {
        *bytes = head_length > 0 ? head : kEmptyBlob;
        *length = static_cast<std::size_t>(head_length);
        return ERROR_SUCCESS;
    }
    gathered_.assign(static_cast<const char*>(head), static_cast<std::size_t>(head_length));
    // Read while the row's statement is still running: in its snapshot, even outside any
    // transaction of the connection's own.
    Query parts(*this, Sql::kValueParts);
    parts.bind(1, key).bind_blob(2, fold);
    for (;;) {
        bool found = false;
        const LONG status = parts.step(&found);
        if (status != ERROR_SUCCESS) return status;
        if (!found) break;
        const void* part = sqlite3_column_blob(parts.get(), 0);
        const int part_length = sqlite3_column_bytes(parts.get(), 0);
        if (part_length < 0 || (part == nullptr && part_length > 0)) {
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (part_length > 0) {
            gathered_.append(static_cast<const char*>(part), static_cast<std::size_t>(part_length));
        }
    }
    // Parts missing or left over: the hive is not as this service writes it.
    if (gathered_.size() != static_cast<std::size_t>(size)) return ERROR_BADDB;
    *bytes = gathered_.data();
    *length = gathered_.size();
    return ERROR_SUCCESS;
}

LONG HiveConnection::write_value(std::int64_t key, std::string_view folded_path,
                                 std::string_view name, DWORD type, const BYTE* data, DWORD size) {
    if (!writable_) return ERROR_ACCESS_DENIED;
    const std::string fold = folded(name);
    const std::string_view bytes(size ? reinterpret_cast<const char*>(data) : kEmptyBlob, size);
    Transaction transaction(*this);
    LONG status = transaction.begin();
    if (status != ERROR_SUCCESS) return status;
    ReadIndexWriter* index = index_changes();
    if (index != nullptr) index->describe();
    // A value stored again unchanged keeps its write time: nothing is written (Wine moves the
    // time; the platform's documentation does not say). Reading it also tells whether the key
    // is still there.
    {
        Query read(*this, Sql::kReadValue);
        bool found = false;
        status = read.bind(1, key).bind_blob(2, fold).step(&found);
        if (status != ERROR_SUCCESS) return status;
        if (!found) return ERROR_KEY_DELETED;
        sqlite3_stmt* row = read.get();
        if (sqlite3_column_type(row, 1) != SQLITE_NULL &&
            static_cast<DWORD>(sqlite3_column_int64(row, 1)) == type &&
            sqlite3_column_int64(row, 2) == static_cast<sqlite3_int64>(size)) {
            const void* stored = nullptr;
            std::size_t length = 0;
            status = gather_value(row, 2, 3, key, fold, &stored, &length);
            if (status != ERROR_SUCCESS) return status;
            if (length == size && (size == 0 || std::memcmp(stored, data, size) == 0)) {
                return transaction.commit();
            }
        }
    }
    {
        Query write(*this, Sql::kWriteValue);
        status = write.bind(1, key)
                     .bind_blob(2, fold)
                     .bind_name(3, fold, name)
                     .bind(4, type)
                     .bind(5, stored_size(size))
                     .bind_blob(6, bytes.substr(0, kValueHeadBytes))
                     .run();
        if (status != ERROR_SUCCESS) return status;
    }
    {
        // A value's change is its key's: the key's time is the last of them.
        Query touch(*this, Sql::kTouchKey);
        status = touch.bind(1, key).bind(2, file_time_now()).run();
        if (status != ERROR_SUCCESS) return status;
    }
    {
        Query remove_parts(*this, Sql::kDeleteParts);
        status = remove_parts.bind(1, key).bind_blob(2, fold).run();
        if (status != ERROR_SUCCESS) return status;
    }
    sqlite3_stmt* insert_part = nullptr;
    status = statement(Sql::kInsertPart, &insert_part);
    if (status != ERROR_SUCCESS) return status;
    status = store_value_parts(insert_part, key, fold, bytes);
    if (status != ERROR_SUCCESS) return status;
    if (index != nullptr) index->put_value(folded_path, fold, type, bytes);
    return transaction.commit();
}

}  // namespace quorvel::service
