// Access masks as a key handle carries them.
#pragma once

#include "quorvel_registry.h"

namespace quorvel::service {

// Maps the generic rights and MAXIMUM_ALLOWED to the key rights they stand for. MAXIMUM_ALLOWED
// asks for everything the hive grants, so it becomes read access alone on a hive this process
// cannot write.
REGSAM granted_access(REGSAM desired, bool hive_writable);

// Whether a mask asks for any right that changes the registry.
bool asks_to_write(REGSAM access);

inline bool may_query_values(REGSAM access) {
    return (access & KEY_QUERY_VALUE) != 0;
}
inline bool may_set_values(REGSAM access) {
    return (access & KEY_SET_VALUE) != 0;
}

}  // namespace quorvel::service
