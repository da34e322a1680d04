// How much a process keeps for its hives: how many connections, and what each may cache. One
// place to tune the service's memory.
//
// A process holds at most kConnectionLanes connections to each hive, however many threads call
// in (a call checks a lane out for its length, see connection_lanes.h), beside the connection of
// a batch, which stays with its thread until the batch ends. So what the caches below can take
// is bounded per hive by kConnectionLanes times their sum.
#pragma once

#include <cstddef>

namespace quorvel::service {

// Calls that use a hive at once; more wait for a lane to come free. Eight keep eight reading
// threads from ever waiting.
inline constexpr std::size_t kConnectionLanes = 8;

// SQLite's page cache of each connection, in KiB.
inline constexpr int kPageCacheKiB = 16384;

// Each connection's recent values (value_cache.h).
inline constexpr std::size_t kValueCacheEntries = 4096;
inline constexpr std::size_t kValueCacheBytes = 512 * 1024;

// Each connection's found keys, by path.
inline constexpr std::size_t kKnownKeysEntries = 4096;

}  // namespace quorvel::service
