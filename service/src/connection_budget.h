// What one hive connection may hold in memory and address space, and how many connections a
// process keeps, in one place.
//
// Connections are the process's, not its threads': a call takes one of kConnectionLanes lanes
// for its length (connection_lanes.h), each with at most one connection to each hive, and a
// batch's connection stays with its thread until the batch ends. So a process holds what is
// below at most kConnectionLanes times per hive (once more for a batch open on it), however many
// threads it runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace quorvel::service {

// Calls that use a hive at once; more wait for a lane to come free. Eight keep eight threads
// that read at once from ever waiting.
inline constexpr std::size_t kConnectionLanes = 8;
// How long a call waits for a lane before it opens a connection of its own for its length
// instead: lanes held that long are held by calls that wait themselves (for a write lock that
// another process's batch holds, say), and a reader must not wait behind them.
inline constexpr std::chrono::milliseconds kLanePatience{20};

// Keys found by path (hive_connection.cpp): entries, and bytes of paths in all.
inline constexpr std::size_t kKnownKeysLimit = 4096;
inline constexpr std::size_t kKnownKeysBytes = 1024 * 1024;
// What a found key costs beyond its path's storage: its share of the entry array and index.
inline constexpr std::size_t kKnownKeyOverhead = 96;

// Values read since the hive's last commit (value_cache.h): entries, bytes in all, and the
// largest value kept (larger ones are read from SQLite every time: copying costs more than the
// lookup).
inline constexpr std::size_t kRecentValuesLimit = 4096;
inline constexpr std::size_t kRecentValuesBytes = 512 * 1024;
inline constexpr std::size_t kRecentValueLargest = 4096;
inline constexpr std::size_t kRecentValueOverhead = 112;

// SQLite's page cache, in KiB (PRAGMA cache_size takes it negative).
inline constexpr int kPageCacheKiB = 16384;
// No part of a hive is mapped into memory (PRAGMA mmap_size stays 0): reads through a mapping
// turn an I/O error, or a file cut short by another program while mapped, into SIGBUS, which
// kills the host, where a read fails with a status; and the first read after another
// process's commit measured slower with a 256 MiB mapping (random reads faster).

}  // namespace quorvel::service
