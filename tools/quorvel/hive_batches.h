// The batches open for one import, each ended on every way out: discarded unless stored. On
// POSIX systems the registry service stores each hive's writes of a batch at once or not at
// all; the platform has no such transaction, and there every write stands alone
// (hive_batches_win32.cpp, hive_batches_posix.cpp).
#pragma once

#include <vector>

#include "native_registry.h"
#include "root_names.h"

namespace quorvel::tool {

class Batches {
  public:
    Batches() = default;
    Batches(const Batches&) = delete;
    Batches& operator=(const Batches&) = delete;
    ~Batches();

    // Opens the batch of the hive root stands in, unless it is open already.
    LONG begin(Root root);
    // Stores every batch; the first failure is returned, and the batches not stored by then
    // are discarded.
    LONG store();

  private:
    std::vector<HKEY> open_;
};

}  // namespace quorvel::tool
