#include "bench_run.h"

namespace quorvel::bench {

BenchRun& BenchRun::get() {
    static BenchRun run;
    return run;
}

const BenchHive& BenchRun::hive(std::size_t values) {
    std::unique_ptr<BenchHive>& slot = hives_[values];
    if (!slot) {
        active_ = nullptr;
        slot =
            std::make_unique<BenchHive>(directory_ + "/values-" + std::to_string(values), values);
    }
    return *slot;
}

const BenchHive& BenchRun::scratch() {
    if (!scratch_) {
        active_ = nullptr;
        scratch_ = std::make_unique<BenchHive>(directory_ + "/scratch", 1000);
    }
    return *scratch_;
}

bool BenchRun::activate(const BenchHive& hive) {
    if (active_ == &hive) return false;
    hive.activate();
    active_ = &hive;
    return true;
}

}  // namespace quorvel::bench
