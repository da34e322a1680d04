// A durable write to the machine hive, which also publishes the hive's read-only copy (see
// service/src/hive_publishing.cpp), beside the same durable write to a user hive of the same
// content, which publishes nothing: what a write cost before copies were published. Each
// write changes the value. The user hive's writes come first, then the machine hive's: taken
// in turn, each user-hive sync would also wait for the last copy's pages to reach the disk.
// Each reports the median of its calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_hive.h"
#include "bench_run.h"
#include "quorvel.h"
#include "quorvel_registry.h"

namespace quorvel::bench {
namespace {

double median_of(std::vector<double>& values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// A user hive of that many values and a machine hive with the same keys and values, in a
// folder of their own, made once per run.
const BenchHive* twin_hives(std::size_t values) {
    static std::map<std::size_t, std::unique_ptr<BenchHive>> made;
    auto& hive = made[values];
    if (hive) return hive.get();
    BenchRun& run = BenchRun::get();
    hive =
        std::make_unique<BenchHive>(run.directory() + "/twins-" + std::to_string(values), values);
    run.activate(*hive);
    const std::string backup = hive->directory() + "/content.backup";
    if (QuorvelRegBackupHive(HKEY_CURRENT_USER, backup.c_str()) != ERROR_SUCCESS ||
        QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, backup.c_str()) != ERROR_SUCCESS) {
        hive.reset();
        return nullptr;
    }
    return hive.get();
}

void MachineWriteBesideUserWrite(benchmark::State& state) {
    const auto values = static_cast<std::size_t>(state.range(0));
    const BenchHive* hive = twin_hives(values);
    if (hive == nullptr) {
        state.SkipWithError("cannot make the machine hive");
        return;
    }
    BenchRun::get().activate(*hive);
    const std::uint32_t machine = GetReservedKey(2);
    const std::uint32_t user = GetReservedKey(1);
    const std::string path = key_path(0);
    const char* texts[] = {"a setting of some forty characters, one",
                           "a setting of some forty "
                           "characters, two"};
    constexpr int kWrites = 40;
    std::vector<double> machine_us, user_us;
    bool failed = false;
    auto timed = [&](std::uint32_t root, const char* text, std::vector<double>& into) {
        const auto start = std::chrono::steady_clock::now();
        failed |= SetValueData(root, path.c_str(), "Setting", text) != 1;
        into.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    };
    for (auto _ : state) {
        for (int i = 0; i < kWrites; ++i) timed(user, texts[i % 2], user_us);
        for (int i = 0; i < kWrites; ++i) timed(machine, texts[i % 2], machine_us);
    }
    if (failed) {
        state.SkipWithError("a write failed");
        return;
    }
    state.counters["machine_us"] = median_of(machine_us);
    state.counters["user_us"] = median_of(user_us);
}

}  // namespace

BENCHMARK(MachineWriteBesideUserWrite)
    ->ArgName("values")
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(1)
    ->Repetitions(1)
    ->Unit(benchmark::kMicrosecond);

}  // namespace quorvel::bench
