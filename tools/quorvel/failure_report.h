// One line on standard error for a failed registry call, and the exit status that goes
// with it: what was being done, the platform's status in words, and for a hive problem
// the file or folder at fault.
#pragma once

#include <cstdint>
#include <string>

#include "exit_status.h"
#include "root_names.h"

namespace quorvel::tool {

// "quorvel: cannot read HKCU\x: access is denied (hive file /home/a/.../user.hive)"
ExitStatus report_failure(const std::string& what, std::int32_t registry_status, Root root);

// "quorvel: wrong arguments for get; see quorvel get --help"
ExitStatus report_wrong_arguments(const char* command);

}  // namespace quorvel::tool
