// Checkpoints after the writer's turn, not within it.
//
// SQLite checkpoints on its own in the commit that takes the WAL past its size (1,000
// pages): copying pages into the hive and syncing it, inside the call that committed, so
// inside that writer's turn (writer_queue.h), and every writer queued behind it would wait for
// the copy too. The commit only notes here that a checkpoint is due; the same call makes it,
// as SQLite would have (a passive one, which waits for nobody), once its turn has ended.
#include "hive_connection.h"

namespace quorvel::service {

void HiveConnection::checkpoint_after_turns() {
    sqlite3_wal_hook(db_.get(), note_wal_size, this);
}

int HiveConnection::note_wal_size(void* connection, sqlite3*, const char*, int frames) {
    if (frames >= kCheckpointFrames)
        static_cast<HiveConnection*>(connection)->checkpoint_due_ = true;
    return SQLITE_OK;
}

void HiveConnection::checkpoint_if_due() {
    if (!checkpoint_due_) return;
    checkpoint_due_ = false;
    // The copy changes the hive's files, not what they hold: the index's stamp is made anew
    // after it, when it matched them before it (else something else changed them, and the
    // index is left for the next writer to build).
    // Begun already by the commit's end, when its change was applied in place.
    const bool restamp = index_writer_.checkpointing() || begin_read_index_checkpoint();
    // A failure leaves the WAL as it is, to be copied by the next checkpoint: the commit
    // stands either way, as with SQLite's own.
    sqlite3_wal_checkpoint_v2(db_.get(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    index_writer_.end_checkpoint(restamp);
}

}  // namespace quorvel::service
