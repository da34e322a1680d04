#include "session.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace quorvel::service {

// A thread's connections that are inside a batch: they span its calls, so they are its own
// until the batch ends.
class ThreadBatches {
  public:
    explicit ThreadBatches(std::uint64_t epoch) : epoch_(epoch) {}
    std::uint64_t epoch() const { return epoch_; }
    HiveConnections& connections() { return connections_; }
    // Lets go, without closing, of the connections: see forsaken_batches.
    void forsake() {
        for (HiveKind hive : {HiveKind::kMachine, HiveKind::kUser, HiveKind::kDefaultUser}) {
            static_cast<void>(connections_.of(hive).release());
        }
    }

  private:
    std::uint64_t epoch_;
    HiveConnections connections_;
};

namespace {

// Every object here is created once and never destroyed: threads may still be calling in
// while the process exits.
struct ServiceState {
    // Replaced, not unlocked, in a fork child: a lock held across fork belongs to a thread the
    // child does not have.
    CallGate* gate = new CallGate();
    // The gates replaced so: a lock taken across fork may not be destroyed either.
    std::vector<CallGate*> replaced_gates;
    std::atomic<std::uint64_t> epoch{1};
    ConnectionLanes lanes;
    // The epoch whose calls the lanes serve: until a call of a new one has closed every
    // connection of the old (in a fork child, the parent's), no call of the new takes a lane.
    std::atomic<std::uint64_t> lanes_epoch{0};
    std::mutex lanes_epoch_mutex;
    std::mutex batches_mutex;
    std::vector<std::unique_ptr<ThreadBatches>> batches;
    // In a fork child, the parent's batches: kept, never closed, since closing one of their
    // connections would roll the parent's transaction back in the files they share.
    std::vector<std::unique_ptr<ThreadBatches>> forsaken_batches;
    HandleTable handles;
};

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

ServiceState& state() {
    static ServiceState* const instance = [] {
        auto* created = new ServiceState();
        pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
        return created;
    }();
    return *instance;
}

void before_fork() {
    state().gate->lock();
}
void after_fork_in_parent() {
    state().gate->unlock();
}
void after_fork_in_child() {
    ServiceState& s = state();
    try {
        s.replaced_gates.push_back(s.gate);
    } catch (const std::bad_alloc&) {
        // Without room to note it, the old gate is merely lost: it is never used again.
    }
    s.gate = new CallGate();
    s.epoch.fetch_add(1, std::memory_order_acq_rel);
}

// Drops the batches of earlier epochs: in a fork child, the parent's, whose connections are let
// go of unclosed.
void drop_stale_batches(ServiceState& s, std::uint64_t epoch) {
    for (auto it = s.batches.begin(); it != s.batches.end();) {
        if ((*it)->epoch() == epoch) {
            ++it;
            continue;
        }
        try {
            s.forsaken_batches.push_back(std::move(*it));
        } catch (const std::bad_alloc&) {
            // Without room to keep them, their connections are merely lost: never closed.
            (*it)->forsake();
        }
        it = s.batches.erase(it);
    }
}

void remove_batches(ServiceState& s, const ThreadBatches* batches) {
    std::unique_ptr<ThreadBatches> removed;
    {
        std::lock_guard<std::mutex> lock(s.batches_mutex);
        auto it = std::find_if(s.batches.begin(), s.batches.end(),
                               [batches](const auto& owned) { return owned.get() == batches; });
        if (it == s.batches.end()) return;
        removed = std::move(*it);
        s.batches.erase(it);
    }
    // Closed outside the lock: a batch rolled back may take a while.
}

// What the service keeps of a thread: its batches, and its place among the lanes.
struct ThreadState {
    ThreadBatches* batches = nullptr;
    std::uint64_t epoch = 0;
    ConnectionLanes::Place place;
    // A batch never ended is rolled back with its thread, and a lane none of the living threads
    // had last closes its connections.
    ~ThreadState() {
        if (batches == nullptr && !place.counted) return;
        ServiceState& s = state();
        std::shared_lock<CallGate> lock(*s.gate);
        // Of another epoch: already dropped (reset), or the parent's copy.
        if (batches != nullptr && epoch == s.epoch.load(std::memory_order_acquire)) {
            remove_batches(s, batches);
        }
        s.lanes.leave(place);
    }
};

thread_local ThreadState t_thread;

// The calling thread's batches; made when make is set and there are none yet.
ThreadBatches* thread_batches(bool make) {
    ServiceState& s = state();
    const std::uint64_t epoch = s.epoch.load(std::memory_order_acquire);
    if (t_thread.batches != nullptr && t_thread.epoch == epoch) return t_thread.batches;
    if (!make) return nullptr;
    auto fresh = std::make_unique<ThreadBatches>(epoch);
    ThreadBatches* batches = fresh.get();
    {
        std::lock_guard<std::mutex> lock(s.batches_mutex);
        drop_stale_batches(s, epoch);
        s.batches.push_back(std::move(fresh));
    }
    t_thread.batches = batches;
    t_thread.epoch = epoch;
    return batches;
}

// The checks every connection gets when a call asks for it: whatever no longer reads the hive
// as it is now is closed, to be opened again.
void refresh(std::unique_ptr<HiveConnection>& slot, HiveUse use) {
    if (slot && slot->stands_in() && (use == HiveUse::kWrite || slot->hive_appeared())) {
        slot.reset();
    }
    // A connection to a file that is no longer the hive is closed before the new one opens, so
    // that it hands its last commits on (a checkpoint) where it can.
    // Not in a batch: its changes live in the connection's open transaction, and its commit
    // refuses a file no longer at the path.
    if (slot && !slot->in_batch() && slot->replaced()) slot.reset();
    // A connection that reads a hive of an earlier layout holds statements for that layout.
    if (slot && slot->layout_moved_on()) slot.reset();
    // One that could not take the hive up tries again for a write.
    if (slot && use == HiveUse::kWrite && slot->take_up_failure() != ERROR_SUCCESS) slot.reset();
}

constexpr HiveKind kHives[] = {HiveKind::kMachine, HiveKind::kUser, HiveKind::kDefaultUser};

}  // namespace

bool Session::take_lane(std::chrono::milliseconds patience) {
    ServiceState& s = state();
    const std::uint64_t epoch = s.epoch.load(std::memory_order_acquire);
    if (s.lanes_epoch.load(std::memory_order_acquire) != epoch) {
        // Every lane, not just the one this call takes: SQLite counts the locks of a file's
        // connections in one process together, so a connection inherited from the parent that
        // stayed open would vouch for locks the child's own connections do not hold.
        // They are at rest (fork waited for every call) and none is in a batch: closing them
        // releases only this process's copies. After a reset there is nothing to close.
        std::lock_guard<std::mutex> lock(s.lanes_epoch_mutex);
        if (s.lanes_epoch.load(std::memory_order_acquire) != epoch) {
            s.lanes.close_stale(epoch);
            s.lanes_epoch.store(epoch, std::memory_order_release);
        }
    }
    lane_ = s.lanes.take(t_thread.place, patience);
    return lane_ != nullptr;
}

HiveConnections* Session::shared_connections() {
    if (lane_ != nullptr) return &lane_->connections;
    if (own_) return own_.get();
    // A thread inside a batch does not wait at all: the calls holding every lane may be waiting
    // for that batch's write lock.
    if (take_lane(batches_ == nullptr ? kLanePatience : std::chrono::milliseconds(0))) {
        return &lane_->connections;
    }
    own_ = std::make_unique<HiveConnections>();
    return own_.get();
}

LONG Session::connection(HiveKind hive, HiveUse use, HiveConnection** connection) {
    if (!batches_looked_up_) {
        batches_ = thread_batches(false);
        batches_looked_up_ = true;
    }
    if (batches_ != nullptr) {
        std::unique_ptr<HiveConnection>& own = batches_->connections().of(hive);
        if (own) {
            refresh(own, use);
            if (own) {
                *connection = own.get();
                return ERROR_SUCCESS;
            }
        }
    }
    std::unique_ptr<HiveConnection>& slot = shared_connections()->of(hive);
    refresh(slot, use);
    if (!slot) {
        const LONG status = HiveConnection::open(hive, use, &slot);
        if (status != ERROR_SUCCESS) return status;
    }
    // Kept for reading all the same.
    if (use == HiveUse::kWrite && slot->take_up_failure() != ERROR_SUCCESS) {
        return slot->take_up_failure();
    }
    *connection = slot.get();
    return ERROR_SUCCESS;
}

void Session::finish() {
    HiveConnections* shared = lane_ != nullptr ? &lane_->connections : own_.get();
    for (HiveKind hive : kHives) {
        if (batches_ != nullptr) {
            // A batch that ended in this call: its connection rejoins a lane that has none to
            // that hive (the one it left, most often), else it is closed. Kept open rather than
            // closed at once: its close would checkpoint, on a disk that may just have failed
            // the batch's commit.
            std::unique_ptr<HiveConnection>& own = batches_->connections().of(hive);
            if (own && !own->in_batch()) {
                if (lane_ == nullptr && own_ == nullptr) take_lane(std::chrono::milliseconds(0));
                if (lane_ != nullptr && !lane_->connections.of(hive)) {
                    lane_->connections.of(hive) = std::move(own);
                } else {
                    own.reset();
                }
            }
        }
        if (shared == nullptr) continue;
        std::unique_ptr<HiveConnection>& slot = shared->of(hive);
        if (slot && slot->in_batch()) {
            // A batch began in this call: its connection goes with the thread. Should there be
            // no room to note it, the batch is rolled back here, as its thread's end would.
            try {
                if (batches_ == nullptr) batches_ = thread_batches(true);
                batches_->connections().of(hive) = std::move(slot);
            } catch (const std::bad_alloc&) {
                slot.reset();
            }
        }
    }
    own_.reset();
    if (lane_ != nullptr) state().lanes.give_back(lane_);
    lane_ = nullptr;
}

CallScope::CallScope() : gate_(state().gate) {
    gate_->lock_shared();
}

CallScope::~CallScope() {
    session_.finish();
    gate_->unlock_shared();
}

HandleTable& CallScope::handles() {
    return state().handles;
}

bool run_between_calls(void (*task)(), long wait_ns) {
    ServiceState& s = state();
    CallGate& gate = *s.gate;
    if (!gate.try_lock_for(wait_ns)) return false;
    std::unique_lock<CallGate> lock(gate, std::adopt_lock);
    task();
    return true;
}

bool run_beside_calls(bool (*task)()) {
    ServiceState& s = state();
    std::shared_lock<CallGate> lock(*s.gate);
    return task();
}

void reset_service() {
    ServiceState& s = state();
    std::unique_lock<CallGate> lock(*s.gate);
    {
        std::lock_guard<std::mutex> batches_lock(s.batches_mutex);
        // The batches of this epoch are rolled back; those of an earlier one are a fork
        // parent's.
        drop_stale_batches(s, s.epoch.load(std::memory_order_acquire));
        s.batches.clear();
    }
    s.lanes.close_all();
    s.epoch.fetch_add(1, std::memory_order_acq_rel);
    read_index_epoch.fetch_add(1, std::memory_order_acq_rel);
    s.handles.clear();
}

std::size_t open_connection_count() {
    ServiceState& s = state();
    std::unique_lock<CallGate> lock(*s.gate);
    std::size_t open = 0;
    auto count = [&open](HiveConnections& connections) {
        for (HiveKind hive : kHives) open += connections.of(hive) ? 1 : 0;
    };
    s.lanes.for_each([&](HiveConnections& connections) { count(connections); });
    std::lock_guard<std::mutex> batches_lock(s.batches_mutex);
    for (const auto& batches : s.batches) count(batches->connections());
    return open;
}

}  // namespace quorvel::service
