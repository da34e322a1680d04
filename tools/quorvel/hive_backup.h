#pragma once

#include "root_names.h"

namespace quorvel::tool {

// A whole hive to and from a file: the service's own calls, which the platform does not
// have. hive is the root as the user named it, for messages; each returns the tool's status.
int back_up_hive(Root root, const char* hive, const char* file);
int restore_hive(Root root, const char* hive, const char* file);

}  // namespace quorvel::tool
