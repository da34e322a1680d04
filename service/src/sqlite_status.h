// The platform's status for an SQLite result.
#pragma once

#include "quorvel_registry.h"

namespace quorvel::service {

[[nodiscard]] LONG status_from_sqlite(int result);

}  // namespace quorvel::service
