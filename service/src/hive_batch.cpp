// A batch: one write transaction on this connection that spans many calls.
#include <atomic>

#include "hive_connection.h"
#include "hive_statements.h"
#include "kept_snapshots.h"

namespace quorvel::service {
namespace {

// Batches are told apart in listing stamps by number, and a handle may be listed from several
// threads' batches: the numbers are the process's, not a connection's.
std::atomic<std::uint64_t> g_batches_begun{0};

}  // namespace

HiveConnection::~HiveConnection() {
    // Closing rolls the kept read transaction back; only the timer must know it is gone.
    if (snapshot_kept_) snapshot_ended();
    if (watched_by_timer_) forget_snapshots_of(this);
    if (in_batch_ && batch_fate_) batch_fate_->discarded.store(true, std::memory_order_release);
    // SQLite checkpoints as db_ closes (see after_commit): the index is stamped after that.
    restamp_read_index_after_close();
}

LONG HiveConnection::begin_batch() {
    if (in_batch_) return ERROR_INVALID_PARAMETER;
    if (!writable_) return ERROR_ACCESS_DENIED;
    end_kept_snapshot();
    LONG status = batch_turn_.begin(writer_queue_);
    if (status == ERROR_SUCCESS) status = run(Sql::kBeginWrite);
    if (status != ERROR_SUCCESS) {
        batch_turn_.end();
        return status;
    }
    {
        // Read under the write lock, so that no key made by anyone else can be above it.
        Query query(*this, Sql::kTopKeyId);
        bool found = false;
        status = query.step(&found);
        if (status == ERROR_SUCCESS && !found) status = fail(SQLITE_DONE);
        if (status == ERROR_SUCCESS) batch_top_id_ = sqlite3_column_int64(query.get(), 0);
    }
    if (status != ERROR_SUCCESS) {
        // The failure is the one to report; the rollback only lets the write lock go.
        static_cast<void>(run(Sql::kRollback));
        batch_turn_.end();
        return status;
    }
    // Under the write lock, what was cached on trust is checked once more rather than carried
    // in: the batch trusts its found keys without asking the hive again.
    forget_cached();
    // What a batch changes is not listed: its commit builds the read index anew.
    index_writer_.forget_changes();
    ++batches_on_thread[hive_file_slot(hive_)];
    in_batch_ = true;
    batch_number_ = ++g_batches_begun;
    batch_changes_ = 0;
    batch_fate_ = std::make_shared<BatchFate>();
    return ERROR_SUCCESS;
}

void HiveConnection::note_batch_key(HiveKey* key) const {
    // A batch SQLite has rolled back on its own holds no keys: one found now was committed by
    // someone else.
    if (!in_batch_ || key->id <= batch_top_id_ || check_batch() != ERROR_SUCCESS) return;
    key->made_in_batch = batch_fate_;
}

LONG HiveConnection::end_batch(bool keep) {
    if (!in_batch_) return ERROR_INVALID_PARAMETER;
    in_batch_ = false;
    --batches_on_thread[hive_file_slot(hive_)];
    forget_cached();
    // Every way but a commit that succeeds leaves nothing of the batch: its keys' row ids are
    // free again, so handles to them must not reach whatever key gets those ids next.
    const std::shared_ptr<BatchFate> fate = std::move(batch_fate_);
    const LONG status = finish_batch(keep);
    batch_turn_.end();
    checkpoint_if_due();
    if (status != ERROR_SUCCESS || !keep) fate->discarded.store(true, std::memory_order_release);
    return status;
}

LONG HiveConnection::finish_batch(bool keep) {
    const bool open = sqlite3_get_autocommit(db_.get()) == 0;
    if (!keep) {
        if (!open) return ERROR_SUCCESS;
        return run(Sql::kRollback);
    }
    // SQLite rolled the batch back itself after a failure: nothing of it is stored.
    if (!open) return ERROR_REGISTRY_IO_FAILED;
    const LONG status = run(Sql::kCommit);
    finish_read_index(status == ERROR_SUCCESS);
    if (status != ERROR_SUCCESS && sqlite3_get_autocommit(db_.get()) == 0) {
        // A commit that failed (the hive busy, the disk full) leaves the transaction open:
        // the batch ends either way, with nothing stored, and the commit's failure is the one
        // to report.
        static_cast<void>(run(Sql::kRollback));
    }
    // A batch made in a file that is no longer the hive is lost with it: nothing to try again.
    if (status == kHiveReplaced) return ERROR_REGISTRY_IO_FAILED;
    if (status == ERROR_SUCCESS) after_commit();
    return status;
}

LONG HiveConnection::check_batch() const {
    return sqlite3_get_autocommit(db_.get()) == 0 ? ERROR_SUCCESS : ERROR_REGISTRY_IO_FAILED;
}

bool HiveConnection::listing_stamp(CommitStamp* stamp) const {
    if (!in_batch_) return commit_watch_.current(stamp);
    // A published header never has version 0: no commit stamp is mistaken for this one.
    *stamp = CommitStamp{};
    stamp->words[1] = static_cast<std::uint32_t>(batch_number_);
    stamp->words[2] = batch_changes_;
    stamp->words[3] = static_cast<std::uint32_t>(batch_number_ >> 32);
    return true;
}

void HiveConnection::forget_cached() {
    known_keys_.clear();
    removals_seen_ = -1;
    removals_stamp_valid_ = false;
    recent_values_.clear();
}

}  // namespace quorvel::service
