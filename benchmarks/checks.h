// The checks that are not timings of one call: memory over a million calls, many threads and
// processes reading and writing at once, the room values take on disk, and memory under many
// reading threads. Each adds its figures to
// the scorecard.
#pragma once

#include "scorecard.h"

namespace quorvel::bench {

void check_memory(Scorecard& card);
void check_concurrency(Scorecard& card);
// Bytes on disk per byte stored, for values of 100 B to 4 KiB.
void check_disk(Scorecard& card);
// Resident size and reads per second of 1, 8, 32 and 64 threads reading at once.
void check_thread_memory(Scorecard& card);
// What the benchmark runs as when check_thread_memory starts it again: `threads` threads
// reading the 1,000,000-value hive in hive_directory; prints its figures on one line.
int thread_memory_child(int threads, bool by_path, const char* hive_directory);

}  // namespace quorvel::bench
