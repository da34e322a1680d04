// Times as the platform's registry reports them: FILETIME, 100-nanosecond intervals since
// 1 January 1601 (UTC), kept in the hive as one 64-bit integer.
#pragma once

#include <cstdint>

#include "quorvel_registry.h"

namespace quorvel::service {

std::int64_t file_time_now();

inline FILETIME split_file_time(std::int64_t time) {
    const auto bits = static_cast<std::uint64_t>(time);
    return FILETIME{static_cast<DWORD>(bits & 0xFFFFFFFFu), static_cast<DWORD>(bits >> 32)};
}

}  // namespace quorvel::service
