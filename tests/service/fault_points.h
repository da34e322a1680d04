// Faults at the service's write and sync points: every write, truncation and sync that the
// service or SQLite makes on its behalf passes the system-call table, and these replace its
// entries to count the points, fail from the Nth on with a chosen errno, or stop the process
// at the Nth as a kill would (optionally dropping first every write not yet synced, as a power
// loss would).
#pragma once

#include <string>
#include <vector>

namespace quorvel::service::testing {

struct FaultPlan {
    // 1-based index of the point at which the fault starts; 0 for none.
    int fail_from = 0;
    int error = 0;  // errno of the failing calls: ENOSPC, EIO, ...
    int kill_at = 0;
    bool power_loss = false;  // at the kill, undo the writes not synced
};

// Installs the counting entries (once per process is enough; reinstalls harmlessly) and
// starts a new plan with the count at zero.
void arm_faults(const FaultPlan& plan);
// The fault stops (the disk has room again); counting goes on.
void lift_faults();
// Puts the real calls back.
void disarm_faults();

// Points passed since the plan was armed.
int points_passed();

// The calls seen, in order, when recording: "sqlite_sync <file>", "fsync <fd path>",
// "linkat <to>", ... with file names relative to nothing (as the service passed them).
void record_calls(bool on);
std::vector<std::string> recorded_calls();

// Exit status of a process stopped at a kill point (SIGKILL).
constexpr int kKilledSignal = 9;

}  // namespace quorvel::service::testing
