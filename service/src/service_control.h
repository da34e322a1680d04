// Controls of the service that only its own tests use; not exported from libquorvelreg.so.
#pragma once

namespace quorvel::service {

// Closes every connection and forgets every handle, so that the next call reads the
// environment afresh (a test pointing the service at a new directory). No call may be in
// flight on another thread.
void reset_service();

}  // namespace quorvel::service
