// What the benchmarks of one run share: the folder their hives live in, the hives made so far
// (a million values take seconds to write, so each size is made once per run), and which one
// the service is pointed at.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "bench_hive.h"

namespace quorvel::bench {

class BenchRun {
  public:
    static BenchRun& get();

    void set_directory(std::string directory) { directory_ = std::move(directory); }
    const std::string& directory() const { return directory_; }

    // The hive of that many values, made on first use.
    const BenchHive& hive(std::size_t values);
    // A small hive of its own for work that changes values, so the read hives stay as made.
    const BenchHive& scratch();
    // Points the service at the hive (its connections are opened afresh) unless it already
    // is; true when it was pointed elsewhere.
    bool activate(const BenchHive& hive);
    // For a benchmark that points the service at a hive of its own: the next activate() points
    // it back.
    void forget_active() { active_ = nullptr; }

  private:
    std::string directory_;
    std::map<std::size_t, std::unique_ptr<BenchHive>> hives_;
    std::unique_ptr<BenchHive> scratch_;
    const BenchHive* active_ = nullptr;
};

}  // namespace quorvel::bench
