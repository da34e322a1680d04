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

// Called inside a call, when the connection begins to keep a snapshot and when it stops.
// false when no snapshot may be kept (the timer could not be started, or no memory).
[[nodiscard]] bool note_kept_snapshot(HiveConnection* connection);
void forget_kept_snapshot(HiveConnection* connection);

}  // namespace quorvel::service
