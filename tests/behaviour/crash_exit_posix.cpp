#include "crash_exit.h"

namespace quorvel::behaviour {

// A crashing process ends by its signal already, which the waiting test reports.
void end_at_once_on_crash() {}

}  // namespace quorvel::behaviour
