// Resident memory over a million calls: what the library and the service keep must stop
// growing once their bounded caches are full, so a leak of even a byte a call shows.
//
// The calls go over more keys and values than the service remembers (so its caches fill,
// empty and fill again), mostly GetValueData, with GetSubKey and RegCloseKey in between and
// now and then a durable SetValueData. A first pass of the same calls fills every bounded
// cache (SQLite's pages included) before the figure is taken.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_hive.h"
#include "bench_run.h"
#include "checks.h"
#include "quorvel.h"
#include "quorvel_registry.h"

namespace quorvel::bench {
namespace {

constexpr std::size_t kHiveValues = 100000;
constexpr std::size_t kWideSet = 20000;
constexpr std::size_t kHotSet = 100;
constexpr std::size_t kCalls = 1000000;
constexpr std::size_t kWarmUpCalls = 200000;
constexpr double kLimitKiB = 1024;

long resident_pages() {
    long size = 0;
    long resident = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return -1;
    const int read = std::fscanf(statm, "%ld %ld", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident : -1;
}

// The i-th call of the mix; false when a call gave a wrong answer.
bool call(std::size_t i, const std::vector<ValueRef>& wide, const std::vector<ValueRef>& hot,
          std::uint32_t user) {
    const ValueRef& ref = i % 2 == 0 ? wide[(i / 2) % wide.size()] : hot[(i / 2) % hot.size()];
    if (i % 16 == 1) {
        const std::uint32_t key = GetSubKey(user, ref.path.c_str());
        if (key == 0) return false;
        return RegCloseKey(key) == ERROR_SUCCESS;
    }
    if (i % 100000 == 3) return SetValueData(user, ref.path.c_str(), "Written", "now") == 1;
    return ref.data == GetValueData(user, ref.path.c_str(), ref.name.c_str());
}

}  // namespace

void check_memory(Scorecard& card) {
    BenchRun& run = BenchRun::get();
    const BenchHive& hive = run.hive(kHiveValues);
    run.activate(hive);
    const std::vector<ValueRef> wide = hive.spread(kWideSet);
    std::vector<ValueRef> hot(wide.begin(), wide.begin() + kHotSet);
    const std::uint32_t user = GetReservedKey(1);

    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kWarmUpCalls; ++i) wrong += call(i, wide, hot, user) ? 0 : 1;
    const long before = resident_pages();
    for (std::size_t i = 0; i < kCalls; ++i) wrong += call(i, wide, hot, user) ? 0 : 1;
    const long after = resident_pages();

    Figure growth("resident size growth over 1,000,000 calls", 0, "KiB", Bound::kAtMost, kLimitKiB);
    growth.measured = before > 0 && after > 0 && wrong == 0;
    growth.value =
        static_cast<double>(after - before) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1024.0;
    if (wrong != 0) growth.note = std::to_string(wrong) + " calls gave a wrong answer";
    card.add(growth);
}

}  // namespace quorvel::bench
