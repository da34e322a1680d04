#include "status_text.h"

namespace quorvel::tool {

std::string status_text(std::int32_t status) {
    switch (status) {
        case 2:
            return "it does not exist";
        case 3:
            return "the path does not exist";
        case 5:
            return "access is denied";
        case 6:
            return "the key handle is not valid";
        case 8:
            return "not enough memory";
        case 87:
            return "the registry refused a parameter";
        case 161:
            return "the path is not valid";
        case 234:
            return "the data are larger than the tool takes";
        case 1009:
            return "the registry is damaged";
        case 1016:
            return "the registry could not be read or written";
        case 1018:
            return "the key was deleted meanwhile";
        default:
            return "registry error " + std::to_string(status);
    }
}

}  // namespace quorvel::tool
