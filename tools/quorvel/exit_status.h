// The exit statuses of the quorvel command, one meaning each, the same on every platform, so
// that a script can tell a missing value from a refused or broken registry.
#pragma once

#include <cstdint>

namespace quorvel::tool {

enum ExitStatus : int {
    kExitSuccess = 0,
    kExitNotFound = 1,      // the key, the value or the named file does not exist
    kExitUsage = 2,         // wrong usage or an argument the command cannot take
    kExitAccessDenied = 3,  // the registry or the file system refused access
    kExitDamagedHive = 4,   // the hive cannot be read or written: damaged, or an I/O fault
    kExitOtherFailure = 5,  // anything else: a malformed .reg file, an output that failed
};

// The exit status for a failed registry call's platform status.
ExitStatus exit_status_for(std::int32_t registry_status);

}  // namespace quorvel::tool
