// The connections a thread uses, and the rules that keep them safe across threads and fork.
//
// Each thread has its own connection to each hive, opened on first use and closed when the
// thread ends, so threads never wait on one another's statements. Handles live in one
// process-wide table, so a handle opened on one thread works on any other.
//
// fork: SQLite's connections and locks must not be used in a child. Every call runs inside the
// call gate; fork waits for calls in flight to finish (so every connection is at rest when the
// child is made), and the child starts a new epoch: its first call closes the connections it
// inherited and opens its own.
#pragma once

#include <cstdint>
#include <memory>

#include "call_gate.h"
#include "handle_table.h"
#include "hive_connection.h"
#include "hive_key.h"
#include "quorvel_registry.h"
#include "service_control.h"

namespace quorvel::service {

class Session {
  public:
    explicit Session(std::uint64_t epoch) : epoch_(epoch) {}
    std::uint64_t epoch() const { return epoch_; }
    // The thread's connection to a hive, opened now if it is not open yet. A hive that cannot
    // be opened is tried again on the next call, and a stand-in for a hive nobody has written
    // is replaced once the hive exists or a call may make it.
    LONG connection(HiveKind hive, HiveUse use, HiveConnection** connection);
    // In a fork child: lets go, without closing, of connections a batch had open in the
    // parent. Closing one would roll the parent's transaction back in the files they share.
    void forsake_open_batches();

  private:
    std::uint64_t epoch_;
    std::unique_ptr<HiveConnection> machine_;
    std::unique_ptr<HiveConnection> user_;
    std::unique_ptr<HiveConnection> default_user_;
};

// Runs task while no call is in flight in this process (the call gate held whole), so that it
// may touch any thread's connection that is not inside a batch; false, with task not run, when
// the calls in flight do not end within wait_ns. A call may wait for another call of this
// process (a write for another thread's batch, which goes on only with that thread's next
// call): waiting for the gate without bound would stop every call behind it until the first
// one gave up.
bool run_between_calls(void (*task)(), long wait_ns);
// Runs task as a call runs, beside other calls (the call gate shared), and gives its answer.
bool run_beside_calls(bool (*task)());

// Held for the length of every call into the service.
class CallScope {
  public:
    CallScope();
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // This thread's session; valid until the call ends.
    Session& session();
    HandleTable& handles();

  private:
    CallGate* gate_;
};

}  // namespace quorvel::service
