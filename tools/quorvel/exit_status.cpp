#include "exit_status.h"

namespace quorvel::tool {

ExitStatus exit_status_for(std::int32_t registry_status) {
    switch (registry_status) {
        case 0:
            return kExitSuccess;
        case 2:  // ERROR_FILE_NOT_FOUND: the key or value
            return kExitNotFound;
        case 5:  // ERROR_ACCESS_DENIED
            return kExitAccessDenied;
        case 87:   // ERROR_INVALID_PARAMETER
        case 161:  // ERROR_BAD_PATHNAME
            return kExitUsage;
        case 3:     // ERROR_PATH_NOT_FOUND: where the hive should be, e.g. a missing home
        case 1009:  // ERROR_BADDB
        case 1015:  // ERROR_REGISTRY_CORRUPT
        case 1016:  // ERROR_REGISTRY_IO_FAILED
            return kExitDamagedHive;
        default:
            return kExitOtherFailure;
    }
}

}  // namespace quorvel::tool
