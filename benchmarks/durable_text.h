// The text a durable-write benchmark stores on its nth call. Each differs from the one before:
// SQLite finds a row stored again unchanged, writes nothing and syncs nothing, and would time
// no durable write at all. peer_benchmark_check confirms that writes of these texts change
// the value and sync.
#pragma once

#include <cstdint>
#include <string>

namespace quorvel::bench {

inline std::string durable_text(std::uint64_t n) {
    return "a typical setting, revision " + std::to_string(n) + " of many";
}

}  // namespace quorvel::bench
