// The connections a call uses, and the rules that keep them safe across threads and fork.
//
// Connections are the process's, not a thread's: a call takes a lane of them for its length
// (connection_lanes.h) and hands it back when it ends, so the process keeps at most
// kConnectionLanes connections to each hive however many threads it runs. The one exception is a
// batch, a transaction that spans its thread's calls: its connection leaves the lanes when the
// batch begins and stays with that thread until the batch ends; a thread that ends inside its
// batch rolls it back. Handles live in one process-wide table, so a handle opened on one thread
// works on any other.
//
// fork: SQLite's connections and locks must not be used in a child. Every call runs inside the
// call gate; fork waits for calls in flight to finish (so every connection is at rest and every
// lane free when the child is made), and the child starts a new epoch: its first call closes the
// connections it inherited, in every lane, before any call opens its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "call_gate.h"
#include "connection_lanes.h"
#include "handle_table.h"
#include "hive_connection.h"
#include "hive_key.h"
#include "quorvel_registry.h"
#include "service_control.h"

namespace quorvel::service {

class ThreadBatches;

// The connections one call has taken.
class Session {
  public:
    // The call's connection to a hive, opened now if it is not open yet. A hive that cannot be
    // opened is tried again on the next call, and a stand-in for a hive nobody has written is
    // replaced once the hive exists or a call may make it. Valid until the call ends (or, for a
    // stand-in, until the same call asks for the hive to write).
    [[nodiscard]] LONG connection(HiveKind hive, HiveUse use, HiveConnection** connection);

  private:
    friend class CallScope;
    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Where the call's connections to hives without a batch of this thread's are: a lane, or
    // connections of the call's own.
    HiveConnections* shared_connections();
    // Takes a lane for this call, waiting at most patience for one; false when none came free.
    bool take_lane(std::chrono::milliseconds patience);
    // At the call's end: a connection that began a batch goes with its thread, one whose batch
    // ended rejoins the lanes where there is room, and the lane is handed back.
    void finish();

    ThreadBatches* batches_ = nullptr;
    bool batches_looked_up_ = false;
    ConnectionLanes::Lane* lane_ = nullptr;
    // Opened for this call alone when every lane stayed taken (see kLanePatience), and closed
    // at its end.
    std::unique_ptr<HiveConnections> own_;
};

// Runs task while no call is in flight in this process (the call gate held whole), so that it
// may touch any connection that is not inside a batch; false, with task not run, when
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

    // This call's connections; valid until the call ends.
    Session& session() { return session_; }
    HandleTable& handles();

  private:
    CallGate* gate_;
    // Finished before the gate is let go.
    Session session_;
};

}  // namespace quorvel::service
