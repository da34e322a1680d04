#include "kept_snapshots.h"

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <vector>

#include "hive_connection.h"
#include "session.h"

namespace quorvel::service {
namespace {

// Never destroyed: the timer may still run while the process exits. The mutex is taken only
// inside calls or between them (under the call gate), so fork, which takes the gate whole,
// never copies it held; the timer waits on the semaphore, which no fork can leave locked.
struct Keeper {
    Keeper() { sem_init(&wake, 0, 0); }
    std::mutex mutex;
    // Every connection that has kept a snapshot, for as long as it lives.
    std::vector<HiveConnection*> watched;
    // The snapshots kept now.
    std::atomic<std::size_t> kept{0};
    sem_t wake;
    // The process whose timer thread is running: a fork child starts its own.
    pid_t timer_process = 0;
};

// How long the timer waits for the calls in flight to end; new calls wait behind it meanwhile.
constexpr long kGateWaitNs = 5'000'000;

Keeper& keeper() {
    static Keeper* const instance = new Keeper();
    return *instance;
}

// Beside calls: whether any snapshot has gone unused long enough to end. Holding the gate for
// that alone, as a call does, keeps a busy process's calls from waiting on the timer.
bool any_idle_snapshot() {
    Keeper& k = keeper();
    const std::int64_t idle_since = snapshot_clock_ns() - kSnapshotIdleLimitNs;
    std::lock_guard<std::mutex> lock(k.mutex);
    for (const HiveConnection* connection : k.watched) {
        if (connection->snapshot_used_before(idle_since)) return true;
    }
    return false;
}

// Under the call gate, held whole: no connection is in use, and none is opened or closed.
void end_idle_snapshots() {
    Keeper& k = keeper();
    const std::int64_t idle_since = snapshot_clock_ns() - kSnapshotIdleLimitNs;
    std::vector<HiveConnection*> idle;
    {
        std::lock_guard<std::mutex> lock(k.mutex);
        for (HiveConnection* connection : k.watched) {
            if (connection->snapshot_used_before(idle_since)) idle.push_back(connection);
        }
    }
    for (HiveConnection* connection : idle) connection->end_kept_snapshot();
}

void* run_timer(void*) {
    Keeper& k = keeper();
    for (;;) {
        while (k.kept.load(std::memory_order_acquire) == 0) {
            // Interrupted or woken for nothing: look again.
            static_cast<void>(sem_wait(&k.wake));
        }
        struct timespec pause = {0, static_cast<long>(kSnapshotIdleLimitNs)};
        while (nanosleep(&pause, &pause) != 0) {
        }
        // Only when some snapshot has gone idle is the gate taken whole, and then not for
        // long: calls in flight longer than that (a write waiting for the hive) are let be,
        // and the snapshots are looked at again after the next pause.
        if (run_beside_calls(any_idle_snapshot)) {
            static_cast<void>(run_between_calls(end_idle_snapshots, kGateWaitNs));
        }
    }
    return nullptr;
}

// Starts this process's timer thread, with every signal blocked so that the host's handlers
// never run on it. Without a thread no snapshot may be kept: false.
bool timer_running(Keeper& k) {
    const pid_t self = getpid();
    if (k.timer_process == self) return true;
    // A fork child of a process whose timer ran makes no thread of its own: a thread started
    // after fork in a process that had others is what POSIX and the sanitizers warn against.
    // It keeps no snapshot, and reads as SQLite does by itself.
    if (k.timer_process != 0) return false;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int made = pthread_create(&thread, &attributes, run_timer, nullptr);
    pthread_attr_destroy(&attributes);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (made != 0) return false;
    k.timer_process = self;
    return true;
}

}  // namespace

std::int64_t snapshot_clock_ns() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

bool watch_snapshots_of(HiveConnection* connection) {
    Keeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.mutex);
    if (!timer_running(k)) return false;
    try {
        k.watched.push_back(connection);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void forget_snapshots_of(HiveConnection* connection) {
    Keeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.mutex);
    const auto found = std::find(k.watched.begin(), k.watched.end(), connection);
    if (found != k.watched.end()) k.watched.erase(found);
}

void snapshot_kept() {
    Keeper& k = keeper();
    if (k.kept.fetch_add(1, std::memory_order_acq_rel) == 0) sem_post(&k.wake);
}

void snapshot_ended() {
    keeper().kept.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace quorvel::service
