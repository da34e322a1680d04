// For the suite's helper programs: a crash ends the process at once, with a code that shows
// it, so that the test waiting for the process sees a crash and not a hang.
#pragma once

namespace quorvel::behaviour {

void end_at_once_on_crash();

}  // namespace quorvel::behaviour
