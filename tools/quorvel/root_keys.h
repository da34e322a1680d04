// The platform's handles of the roots the tool names.
#pragma once

#include "native_registry.h"
#include "root_names.h"

namespace quorvel::tool {

inline HKEY root_key(Root root) {
    switch (root) {
        case Root::kClassesRoot:
            return HKEY_CLASSES_ROOT;
        case Root::kCurrentUser:
            return HKEY_CURRENT_USER;
        case Root::kLocalMachine:
            return HKEY_LOCAL_MACHINE;
        case Root::kUsers:
            return HKEY_USERS;
    }
    return HKEY_CLASSES_ROOT;
}

}  // namespace quorvel::tool
