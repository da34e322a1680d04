// The read snapshots that connections keep open between calls, and the timer that ends them
// when they go unused.
//
// A connection keeps its read transaction open for as long as the hive's commit stamp stands
// (hive_connection.h), which saves the locks and checks a new one costs. But an open read
// transaction pins the WAL: while it stands, no checkpoint can take the WAL past it and no
// writer can start the WAL afresh. So every snapshot that is not used for kSnapshotIdleLimit
// is ended, by a thread of the service's own that wakes while any is kept, between calls (the
// call gate held whole): a snapshot holds a checkpoint back at most twice that long after its
// connection's last read, or until the longest call in flight then has ended (the timer never
// waits long for the gate, which would hold up every call behind it).
#pragma once

#include <cstdint>

namespace quorvel::service {

class HiveConnection;

inline constexpr std::int64_t kSnapshotIdleLimitNs = 50'000'000;

// A coarse monotonic clock (a few milliseconds' resolution, no system call), in nanoseconds.
std::int64_t snapshot_clock_ns();

// Inside a call: the timer is to look at the connection's snapshots from now on (false when
// no snapshot may be kept: the timer could not be started, or no memory), until the
// connection is closed.
[[nodiscard]] bool watch_snapshots_of(HiveConnection* connection);
void forget_snapshots_of(HiveConnection* connection);
// A snapshot begun and one ended, so that the timer sleeps while none is kept.
void snapshot_kept();
void snapshot_ended();

}  // namespace quorvel::service
