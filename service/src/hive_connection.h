// One database connection to one hive, with its statements prepared as they are first used.
//
// A connection belongs to one thread at a time (see session.h), so it is opened without
// SQLite's own mutex. A change is one IMMEDIATE transaction. Reads keep one read transaction
// open from call to call while the hive's commit stamp (commit_watch.h) shows that nothing has
// been committed since it began, from any process, so every read still sees what every other
// process committed; it is ended as soon as the stamp moves, before any change, listing, copy
// or batch, and by a timer when it goes unused (kept_snapshots.h). A batch
// (QuorvelRegBeginBatch) is one IMMEDIATE transaction that spans the thread's calls until it
// ends, each call a savepoint inside it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "clock_cache.h"
#include "commit_watch.h"
#include "connection_budget.h"
#include "hive_identity.h"
#include "hive_key.h"
#include "hive_location.h"
#include "hive_sql.h"
#include "key_path.h"
#include "listing_cursor.h"
#include "quorvel_registry.h"
#include "read_index.h"
#include "sqlite_handles.h"
#include "value_cache.h"
#include "writer_queue.h"

namespace quorvel::service {

// Whether a call may change the hive, and so make it when nobody has written it yet.
enum class HiveUse : std::uint8_t { kRead, kWrite };

class HiveConnection {
  public:
    // Finds the hive's file, makes sure that it and its folder are ones the effective user may
    // trust and that it is one of our hives before SQLite touches it, and opens it for writing
    // where the file's permissions allow, else for reading. When there is no hive yet, a call
    // that may write makes it; a call that only reads (or one that may not make it) gets a
    // stand-in: an empty hive in memory that reads as a new hive would and writes nothing.
    [[nodiscard]] static LONG open(HiveKind hive, HiveUse use,
                                   std::unique_ptr<HiveConnection>* connection);
    // A connection closed inside its batch (its thread ended) rolls the batch back.
    ~HiveConnection();

    bool writable() const { return writable_; }
    // Why this connection could not take its hive to the current layout, which the process may
    // write (ERROR_SUCCESS when it did, or had no need): it reads the hive as it is, and a write
    // needs a connection opened anew.
    [[nodiscard]] LONG take_up_failure() const { return take_up_failure_; }
    // Whether this connection reads a hive of an earlier layout that has since been taken up
    // by another process: it must then be opened again.
    bool layout_moved_on();
    // A stand-in is worth replacing once its hive exists, or when a call may make it.
    bool stands_in() const { return !stands_in_for_.empty(); }
    bool hive_appeared() const;

    // The generation of the hive file this connection has open (see hive_identity.h).
    std::uint64_t generation() const { return generation_; }
    // Whether the file is no longer the hive: replaced or removed at its path, found so by a
    // commit, by a look within the last kHiveIdentityCheckInterval (now, with look_now), or by
    // another connection.
    bool replaced(bool look_now = false) {
        // Every call asks: the common answer costs a clock read and a load.
        if (!look_now && !replaced_ && generation_ == current_hive_generation(hive_) &&
            watch_.looked_lately()) {
            return false;
        }
        return replaced_after_looking(look_now);
    }
    // Whether a key was found in this connection's file: a row id found in another names no
    // key here.
    bool holds(const HiveKey& key) const;
    // Marks a key found or made inside this connection's batch as made by it, when it was, so
    // that its handle names no key once the batch is rolled back.
    void note_batch_key(HiveKey* key) const;
    // A batch: every call on this connection works inside one write transaction until
    // end_batch, which commits it (keep) or rolls it back. ERROR_INVALID_PARAMETER for a
    // batch begun twice or ended unbegun; ERROR_ACCESS_DENIED on a hive this process may only
    // read. A batch that SQLite had to roll back on its own (a full disk, an I/O error)
    // fails every later change and its end.
    [[nodiscard]] LONG begin_batch();
    [[nodiscard]] LONG end_batch(bool keep);
    bool in_batch() const { return in_batch_; }
    // Whether this connection holds its hive's turn among writers (writer_queue.h): from
    // before a write transaction's (or a batch's) BEGIN to after its COMMIT or ROLLBACK. What
    // must happen under the hive's one writer beside the SQL (a step between marking and
    // committing) may rely on it while it is true; false when the write goes by SQLite's lock
    // alone.
    bool holds_writer_turn() const { return writer_queue_.holds_turn(); }

    // Whether the connection keeps a snapshot it last read in before time
    // (snapshot_clock_ns). The timer asks beside the connection's own calls too, so the time
    // is atomic.
    bool snapshot_used_before(std::int64_t time) const {
        return snapshot_used_.load(std::memory_order_relaxed) < time;
    }
    // Ends the read snapshot kept between calls, if there is one.
    void end_kept_snapshot();

    // The key's row id; ERROR_FILE_NOT_FOUND when there is no such key.
    [[nodiscard]] LONG find_key(std::string_view folded_path, std::int64_t* id);
    // The row id of an open key, looking up a key known so far only by its path.
    [[nodiscard]] LONG resolve(const HiveKey& key, std::int64_t* id);
    // The row id of the key at folded_path (the parent's own path included), looked up from an
    // open key: ERROR_KEY_DELETED when the parent was removed, even if a key of the same path
    // has been made since.
    [[nodiscard]] LONG find_from(const HiveKey& parent, std::string_view folded_path,
                                 std::int64_t* id);

    struct CreatedKey {
        std::int64_t id = kUnresolvedKey;
        bool created = false;
    };
    // Opens or creates every key of path below parent, in one transaction. New keys directly
    // below the hive's root are refused (ERROR_ACCESS_DENIED) when root_is_closed, as the
    // platform refuses them below HKEY_LOCAL_MACHINE.
    [[nodiscard]] LONG create_keys(const HiveKey& parent, const KeyPath& path,
                                   const char* key_class, bool root_is_closed, CreatedKey* result);

    // RegQueryValueExA's contract for one value: the size alone with no buffer,
    // ERROR_MORE_DATA and the size needed when the buffer is too small.
    [[nodiscard]] LONG read_value(std::int64_t key, std::string_view folded_name, DWORD* type,
                                  BYTE* data, DWORD* size);
    // The key is given by its row and its folded path from the hive's root (which the hive's
    // read index finds its values by).
    [[nodiscard]] LONG write_value(std::int64_t key, std::string_view folded_path,
                                   std::string_view name, DWORD type, const BYTE* data, DWORD size);
    // read_value of the value folded_name of the key at folded_path (the parent's own path
    // included), found from parent as find_from finds it, in one statement: the key and the
    // value in one snapshot. ERROR_FILE_NOT_FOUND for a missing key or value,
    // ERROR_KEY_DELETED when the parent was removed. See hive_path_read.cpp.
    [[nodiscard]] LONG read_value_at(const HiveKey& parent, std::string_view folded_path,
                                     std::string_view folded_name, DWORD* type, BYTE* data,
                                     DWORD* size);

    // One entry of a key's listing, valid for the length of the callback it is handed to.
    struct SubkeyEntry {
        std::string_view name;
        const char* key_class = nullptr;  // null when the key has no class
        std::size_t class_length = 0;
        std::int64_t written = 0;  // FILETIME; 0 when not known
    };
    struct ValueEntry {
        std::string_view name;
        DWORD type = 0;
        const BYTE* data = nullptr;
        std::size_t size = 0;
    };
    // The index-th subkey or value in the hive's order (by folded name), read in one snapshot
    // and handed to take, whose status is returned: ERROR_NO_MORE_ITEMS past the end,
    // ERROR_KEY_DELETED when the key itself was removed. The key is given by its row and its
    // folded path; cursor is where the handle's listing stood, and is moved to this entry.
    [[nodiscard]] LONG subkey_at(std::int64_t key, std::string_view folded_path, DWORD index,
                                 ListingCursor& cursor,
                                 const std::function<LONG(const SubkeyEntry&)>& take);
    [[nodiscard]] LONG value_at(std::int64_t key, DWORD index, ListingCursor& cursor,
                                const std::function<LONG(const ValueEntry&)>& take);
    // The virtual machine steps this connection's listing statements have taken, a measure of
    // the work listing costs.
    std::int64_t listing_steps() const;
    // A key's last write time (FILETIME; 0 when not known).
    [[nodiscard]] LONG last_write_time(std::int64_t key, std::int64_t* written);

    [[nodiscard]] LONG delete_value(std::int64_t key, std::string_view folded_path,
                                    std::string_view folded_name);
    // Removes the key at folded_path, found from parent, with its values. A key with subkeys,
    // a hive's root and, when root_is_closed, the keys directly below it are refused
    // (ERROR_ACCESS_DENIED), as is the key at protected_path (what a predefined key stands for).
    [[nodiscard]] LONG delete_key(const HiveKey& parent, std::string_view folded_path,
                                  bool root_is_closed, std::string_view protected_path);

    // Writes a consistent copy of the hive to file, which must not exist yet
    // (ERROR_ALREADY_EXISTS). See hive_backup.cpp.
    [[nodiscard]] LONG copy_to(const std::string& file);
    // Replaces everything in the hive by what file holds, in one transaction; ERROR_BADDB, and
    // nothing changed, when file is not one of our hives.
    [[nodiscard]] LONG replace_content_from(const std::string& file);

  private:
    explicit HiveConnection(HiveKind hive) : hive_(hive) {}
    // See hive_open.cpp.
    [[nodiscard]] LONG open_file(const HiveLocation& location);
    int open_database(const std::string& name, int flags);
    [[nodiscard]] LONG judge_main_file(const std::string& path);
    [[nodiscard]] LONG open_immutable(const std::string& path, const FileIdentity& expected);
    [[nodiscard]] LONG open_published();
    bool published_copy_exists() const;
    [[nodiscard]] LONG finish_opening();
    // end_batch's commit or rollback.
    [[nodiscard]] LONG finish_batch(bool keep);
    // See read_index.cpp: this connection as a writer of its hive's read index. The list of
    // what the transaction changes, when the index is kept and no batch is open; else null.
    ReadIndexWriter* index_changes() {
        return in_batch_ || !keeps_read_index() ? nullptr : &index_writer_;
    }
    bool keeps_read_index() const;
    // Removes from index the values of the key (row key, at folded_path) about to be removed;
    // false when they could not all be listed.
    bool describe_removed_values(ReadIndexWriter& index, std::int64_t key,
                                 std::string_view folded_path);
    // From the commit hook: takes the index's lock and marks it; a failure refuses the commit.
    [[nodiscard]] LONG begin_read_index();
    // After every commit of a write transaction, made or failed.
    void finish_read_index(bool committed);
    bool scan_for_read_index(const std::function<void(std::string_view, std::string_view, DWORD,
                                                      std::string_view)>& value);
    // Before a checkpoint: ReadIndexWriter::begin_checkpoint, when the index is kept; the
    // index_writer_.end_checkpoint after it. The checkpoint SQLite makes when a connection that
    // wrote closes ends in restamp_after_close_, once db_ has closed.
    bool begin_read_index_checkpoint();
    void restamp_read_index_after_close();
    // See hive_publishing.cpp.
    void keep_to_owner();
    void after_commit();
    [[nodiscard]] LONG publish();
    [[nodiscard]] LONG write_snapshot(const std::string& path, mode_t mode);
    [[nodiscard]] static LONG open_stand_in(HiveKind hive, const std::string& file,
                                            std::unique_ptr<HiveConnection>* connection);
    [[nodiscard]] LONG configure();
    // Refuses a commit into a file that is no longer at the hive's path.
    static int before_commit(void* connection);
    // See hive_checkpoint.cpp. kCheckpointFrames is SQLite's own threshold, in pages of the
    // WAL.
    static constexpr int kCheckpointFrames = 1000;
    void checkpoint_after_turns();
    static int note_wal_size(void* connection, sqlite3* db, const char* schema, int frames);
    void checkpoint_if_due();
    bool replaced_after_looking(bool look_now);
    void mark_replaced();
    [[nodiscard]] LONG register_functions();
    [[nodiscard]] LONG bring_layout_up_to_date();
    // find_key for a hive of an earlier layout: name by name from the root.
    [[nodiscard]] LONG find_key_by_names(std::string_view folded_path, std::int64_t* id);
    // The bytes of the value whose row a read statement stands on (whose size_column and
    // data_column are read), its parts, if it has any, read by Sql::kValueParts while that
    // statement runs. Valid until the statement is reset or this is called again.
    [[nodiscard]] LONG gather_value(sqlite3_stmt* statement, int size_column, int data_column,
                                    std::int64_t key, std::string_view fold, const void** bytes,
                                    std::size_t* length);
    // Whether the found-keys cache may still be trusted: no key has been removed since its
    // entries were found. Forgets them all when one may have been.
    bool known_keys_sound();
    [[nodiscard]] LONG check_alive(std::int64_t key);
    [[nodiscard]] LONG find_below(std::int64_t parent, std::string_view folded_path,
                                  std::int64_t* id);
    // The statement of the table named, prepared now if it is not yet;
    // ERROR_REGISTRY_IO_FAILED for one this hive's layout has none of (see has_sql).
    [[nodiscard]] LONG statement(Sql name, sqlite3_stmt** statement);
    bool has_sql(Sql name) const { return sql_text(name, layout_) != nullptr; }
    // Runs a statement of the table that returns no rows.
    [[nodiscard]] LONG run(Sql name);
    [[nodiscard]] LONG fail(int result);
    // Before a read through SQLite, with the stamp taken before it (watched: there is one):
    // reads on in the kept snapshot while the stamp is the one it began under, else ends it
    // and begins one under this stamp. Without a stamp, or inside any other transaction,
    // each statement reads in a snapshot of its own, as SQLite does by itself.
    void read_under(bool watched, const CommitStamp& stamp);
    // read_under with the stamp now.
    void begin_read();
    // Ends the kept snapshot unless the stamp is still the one it began under.
    void end_kept_snapshot_if_stale();
    // ERROR_SUCCESS unless a batch is open and SQLite has rolled it back.
    [[nodiscard]] LONG check_batch() const;
    // What a listing position is valid under: the hive's commit stamp, or inside a batch,
    // which changes the hive without a commit, a stamp of the batch's own changes so far.
    bool listing_stamp(CommitStamp* stamp) const;
    void count_batch_change() { ++batch_changes_; }
    // Forgets what was cached on trust in another state of the hive: after a batch, or a part
    // of one rolled back.
    void forget_cached();
    [[nodiscard]] LONG subkey_by_offset(std::int64_t key, DWORD index, std::string* path,
                                        const std::function<LONG(const SubkeyEntry&)>& take);
    [[nodiscard]] LONG subkey_after(std::int64_t key, std::string_view folded_path,
                                    std::string from, std::string* path,
                                    const std::function<LONG(const SubkeyEntry&)>& take);

    class Query;
    class Transaction;
    class ReadSnapshot;

    // Keys found so far, by folded path. Keys are never renamed and row ids never reused, so
    // an entry holds for as long as no key is removed: the hive counts removals, and an entry
    // is trusted only while the count is the one read before it was found. A hive of the first
    // layout has no count; a connection to one (which only reads) trusts no entry.
    struct KnownKey {
        std::int64_t id = kUnresolvedKey;
        std::size_t bytes() const { return 0; }
        void drop() {}
    };
    ClockCache<KnownKey> known_keys_{kKnownKeysLimit, kKnownKeysBytes, kKnownKeyOverhead};
    std::int64_t removals_seen_ = -1;
    // The commit stamp under which removals_seen_ was read: while it stands, nothing has been
    // committed, so the count needs no reading.
    CommitStamp removals_stamp_;
    bool removals_stamp_valid_ = false;
    std::uint32_t layout_ = 0;
    // Before db_: a batch's turn ends only once closing db_ has rolled the batch back.
    WriterQueue writer_queue_;
    WriterTurn batch_turn_;
    bool checkpoint_due_ = false;
    // Before db_, which closes first: the index's lock file and mapping, kept from commit to
    // commit, and the stamp made once closing db_ has checkpointed.
    ReadIndexWriter index_writer_;
    struct RestampAfterClose {
        ~RestampAfterClose();
        ReadIndexWriter* writer = nullptr;  // set once its checkpoint has begun
        bool restamp = false;
    } restamp_after_close_;
    Database db_;
    // Values read since the hive's last commit, checked against its commit stamp on every read.
    // The watch may hold a statement of db_'s: it is declared after it, to go first.
    CommitWatch commit_watch_;
    ValueCache recent_values_;

    HiveKind hive_;
    HiveLocation location_;
    // Opened with SQLite's immutable flag: no lock, no WAL; the file cannot change under it.
    bool immutable_ = false;
    // The machine hive's published copy, not the hive itself: a new copy is the same hive.
    bool published_ = false;
    HiveFileWatch watch_;
    std::uint64_t generation_ = 0;
    bool replaced_ = false;

    // The read transaction kept open between calls, the stamp it began under and when it was
    // last read in.
    bool snapshot_kept_ = false;
    // Whether this connection has committed anything (see configure()).
    bool wrote_ = false;
    CommitStamp snapshot_stamp_;
    // When the kept snapshot was last read in; never idle while none is kept.
    static constexpr std::int64_t kNotKept = INT64_MAX;
    std::atomic<std::int64_t> snapshot_used_{kNotKept};
    // Whether the timer looks at this connection's snapshots (kept_snapshots.h).
    bool watched_by_timer_ = false;

    // A value kept in parts, put together.
    std::string gathered_;
    bool writable_ = false;
    LONG take_up_failure_ = ERROR_SUCCESS;
    bool in_batch_ = false;
    // The process's count of batches begun when this connection's batch began: no two batches
    // of the process, on any thread's connection, share it.
    std::uint64_t batch_number_ = 0;
    std::uint32_t batch_changes_ = 0;
    // The highest row id any key had or was given when the batch began: a key above it was
    // made in the batch, as no one else can make keys while it holds the write lock.
    std::int64_t batch_top_id_ = 0;
    std::shared_ptr<BatchFate> batch_fate_;
    // The hive file a stand-in is for; empty for a connection to a real hive.
    std::string stands_in_for_;
    // Where the hive's read index is (empty: none is kept); index_writer_ (above) is this
    // connection's hold on it.
    std::string index_path_;
    // The table's statements (hive_sql.h), each prepared on first use.
    std::array<Statement, kSqlCount> statements_;
};

}  // namespace quorvel::service
