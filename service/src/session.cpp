#include "session.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace quorvel::service {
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
    std::mutex sessions_mutex;
    std::vector<std::unique_ptr<Session>> sessions;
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

// Drops sessions of earlier epochs: in a fork child, the parent's. They are at rest (fork
// waited for every call), so closing them only releases this process's copies; all but a
// connection in a batch, which spans calls and is let go of unclosed.
void drop_stale_sessions(ServiceState& s, std::uint64_t epoch) {
    auto stale = [epoch](const std::unique_ptr<Session>& session) {
        if (session->epoch() == epoch) return false;
        session->forsake_open_batches();
        return true;
    };
    s.sessions.erase(std::remove_if(s.sessions.begin(), s.sessions.end(), stale), s.sessions.end());
}

void remove_session(ServiceState& s, const Session* session) {
    std::lock_guard<std::mutex> lock(s.sessions_mutex);
    auto it = std::find_if(s.sessions.begin(), s.sessions.end(),
                           [session](const auto& owned) { return owned.get() == session; });
    if (it != s.sessions.end()) s.sessions.erase(it);
}

struct ThreadSession {
    Session* session = nullptr;
    std::uint64_t epoch = 0;
    ~ThreadSession() {
        if (session == nullptr) return;
        ServiceState& s = state();
        std::shared_lock<CallGate> lock(*s.gate);
        // A session of another epoch was already dropped (reset), or is the parent's copy.
        if (epoch == s.epoch.load(std::memory_order_acquire)) remove_session(s, session);
    }
};

thread_local ThreadSession t_session;

}  // namespace

LONG Session::connection(HiveKind hive, HiveUse use, HiveConnection** connection) {
    std::unique_ptr<HiveConnection>& slot = hive == HiveKind::kUser          ? user_
                                            : hive == HiveKind::kDefaultUser ? default_user_
                                                                             : machine_;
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

void Session::forsake_open_batches() {
    for (std::unique_ptr<HiveConnection>* slot : {&machine_, &user_}) {
        if (*slot && (*slot)->in_batch()) {
            // Deliberately never freed: its memory is the parent's transaction's, not ours.
            static_cast<void>(slot->release());
        }
    }
}

CallScope::CallScope() : gate_(state().gate) {
    gate_->lock_shared();
}

CallScope::~CallScope() {
    gate_->unlock_shared();
}

HandleTable& CallScope::handles() {
    return state().handles;
}

Session& CallScope::session() {
    ServiceState& s = state();
    const std::uint64_t epoch = s.epoch.load(std::memory_order_acquire);
    if (t_session.session != nullptr && t_session.epoch == epoch) return *t_session.session;
    auto fresh = std::make_unique<Session>(epoch);
    Session* session = fresh.get();
    {
        std::lock_guard<std::mutex> lock(s.sessions_mutex);
        drop_stale_sessions(s, epoch);
        s.sessions.push_back(std::move(fresh));
    }
    t_session.session = session;
    t_session.epoch = epoch;
    return *session;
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
        std::lock_guard<std::mutex> sessions_lock(s.sessions_mutex);
        s.sessions.clear();
    }
    s.epoch.fetch_add(1, std::memory_order_acq_rel);
    s.handles.clear();
}

}  // namespace quorvel::service
