#include "file_time.h"

#include <chrono>

namespace quorvel::service {
namespace {

// From 1601-01-01 to 1970-01-01, in 100-nanosecond intervals.
constexpr std::int64_t kUnixEpochAsFileTime = 116444736000000000;

}  // namespace

std::int64_t file_time_now() {
    using Interval = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;
    const auto since_unix_epoch =
        std::chrono::duration_cast<Interval>(std::chrono::system_clock::now().time_since_epoch());
    return kUnixEpochAsFileTime + since_unix_epoch.count();
}

}  // namespace quorvel::service
