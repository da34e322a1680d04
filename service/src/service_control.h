// Controls of the service that only its own tests use; not exported from libquorvelreg.so.
#pragma once

#include <cstddef>

namespace quorvel::service {

// Closes every connection and forgets every handle, so that the next call reads the
// environment afresh (a test pointing the service at a new directory). No call may be in
// flight on another thread.
void reset_service();

// The connections to hives the process has open now, in its lanes and its threads' batches;
// counted once the calls in flight have ended.
std::size_t open_connection_count();

// The virtual machine steps the listing statements of the connection the calling thread's calls
// use (the lane it had last) have taken on the user hive (or the machine hive) so far: how much
// work listing costs, whatever the machine's speed. -1 when the hive cannot be opened.
long long listing_steps(bool user_hive);

}  // namespace quorvel::service
