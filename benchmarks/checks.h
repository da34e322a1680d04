// The checks that are not timings of one call: memory over a million calls, many threads and
// processes reading and writing at once, and the room values take on disk. Each adds its figures to
// the scorecard.
#pragma once

#include "scorecard.h"

namespace quorvel::bench {

void check_memory(Scorecard& card);
void check_concurrency(Scorecard& card);
// Bytes on disk per byte stored, for values of 100 B to 4 KiB.
void check_disk(Scorecard& card);

}  // namespace quorvel::bench
