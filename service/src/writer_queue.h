// Writers of one hive take turns in the order they came, in front of SQLite's write lock.
//
// SQLite lets a writer that finds its write lock taken sleep and poll (its busy handler): the
// writer that just committed takes the lock again before a sleeper wakes, so under several
// writers most writes are quick and a few wait for tens of milliseconds. Here each writer
// instead waits in a queue kept in a small file beside the hive, `<hive>.write-lock`, mapped
// by every writer:
//
// - a ticket dispenser, and a ring of slots, each a process-shared robust mutex. A writer
//   draws ticket t and locks slot t (mod the ring) under the dispenser, then waits for slot
//   t-1, which the writer before it holds until its write is done: every slot has one waiter,
//   so the turns go in ticket order and nobody barges in;
// - the holder mutex, taken once the turn has come and held to the end of the write, so that
//   no two of the queue's writers are ever between BEGIN and COMMIT at once even when the
//   order went wrong (a writer killed while it waited lets the next one go early).
// Handing the turn on in order costs one wake-up of a sleeping writer per write. Where writes
// are shorter than that (storage that syncs in tens of microseconds), the order would cost
// more than it gives: while turns last under kShortTurnNs on the whole, writers go straight to
// the holder mutex, without tickets.
//
// A writer killed at any point, holding or waiting, holds nothing any more: the kernel marks
// a robust mutex of a dead thread as abandoned and wakes its waiter at once. Waits are bounded
// (kWriterWaitLimit, as SQLite's busy timeout): a batch held open longer makes the others
// fail, as it does for writers that do not take part. The mutexes' state outlives a crash of
// the machine in the file, so it is trusted only while some writer has the file open: every
// writer holds a read lock (an open-file-description lock) on one byte beyond the state for
// as long as it is attached, and a writer that finds no such lock when it attaches is alone
// and sets the state up anew.
//
// SQLite's own lock stays the one that keeps the hive sound: a writer that cannot use the
// queue (the file cannot be made or is not to be trusted, its state is of another build, a
// lock call fails) goes straight to SQLite's busy handling, as do writers of an older release.
//
// Who may take part: the file is its hive's owner's, with read and write for exactly the
// classes (owner, group, others) that may write the hive. Anyone who cannot write the hive
// cannot open it, so no reader can take or hold anything that writers wait on. A link or any
// other file at its name, one of another owner, with more than one name or with more
// permissions than that, is not used.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "quorvel_registry.h"

namespace quorvel::service {

inline constexpr const char* kWriteLockSuffix = ".write-lock";

// The longest a writer waits for its turn: SQLite's busy timeout for the hive.
inline constexpr std::chrono::milliseconds kWriterWaitLimit{10000};

struct WriterQueueState;

// One connection's place in its hive's writer queue. Attaches on the first turn, and holds at
// most one turn at a time.
class WriterQueue {
  public:
    WriterQueue() = default;
    // Detaches; a turn still held is let go first (by the thread that holds it).
    ~WriterQueue();
    WriterQueue(const WriterQueue&) = delete;
    WriterQueue& operator=(const WriterQueue&) = delete;

    // The hive whose writers this connection queues with; set before the first turn. A
    // connection that never writes never makes or opens the queue's file.
    void use_hive(const std::string& hive_file) { hive_file_ = hive_file; }

    // Waits until this connection's turn has come. ERROR_SUCCESS once it holds the turn, and
    // also when it could not queue (then SQLite's lock alone orders it); ERROR_REGISTRY_IO_FAILED
    // when the turn did not come within kWriterWaitLimit, as SQLite's busy timeout reports.
    LONG wait_for_turn();
    // Ends the turn, if one is held; the next writer's turn begins. false when it could not
    // be ended here: the turn is another thread's.
    bool end_turn();
    // Whether this connection holds its hive's turn: no other writer that takes part in the
    // queue is writing until end_turn. False when the write goes on without the queue.
    bool holds_turn() const { return holder_held_; }
    // Whether the queue's file is in use (attached, and its state trusted).
    bool attached() const { return state_ != nullptr; }
    // The tickets the hive's writers have drawn since the state was set up (0 when not
    // attached): a writer that has drawn one is in the queue.
    std::uint64_t tickets_drawn() const;

  private:
    bool attach();
    void detach();

    std::string hive_file_;
    int fd_ = -1;
    WriterQueueState* state_ = nullptr;
    // Tried once per connection: a file that could not be used is not looked at on every write.
    bool tried_ = false;
    pthread_mutex_t* own_slot_ = nullptr;
    bool holder_held_ = false;
    pthread_t turn_thread_{};
    std::int64_t turn_began_ns_ = 0;
};

// A turn in the writer queue for the length of a scope: what a write transaction (or a batch)
// holds from before its BEGIN until after its COMMIT or ROLLBACK. Whatever else must happen
// under the hive's one writer (a step between marking and committing) can ask held().
class WriterTurn {
  public:
    WriterTurn() = default;
    ~WriterTurn() { end(); }
    WriterTurn(const WriterTurn&) = delete;
    WriterTurn& operator=(const WriterTurn&) = delete;

    // See WriterQueue::wait_for_turn.
    LONG begin(WriterQueue& queue);
    void end();
    bool held() const { return queue_ != nullptr && queue_->holds_turn(); }

  private:
    WriterQueue* queue_ = nullptr;
};

}  // namespace quorvel::service
