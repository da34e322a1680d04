#include "operations.h"

namespace quorvel::registry {

platform::Key reserved_key(std::int32_t selector) {
    switch (selector) {
        case 1:
            return platform::kCurrentUser;
        case 2:
            return platform::kLocalMachine;
        case 3:
            return platform::kUsers;
        default:
            return platform::kClassesRoot;
    }
}

}  // namespace quorvel::registry
