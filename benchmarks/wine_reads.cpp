// The Linux benchmarks' read loop under Wine: GetValueData through quorvel.dll over Wine's
// registry, on a thousand values of the same shape, visited in the same order. Prints its
// per-call time for scripts/run-benchmarks.sh to set beside the Linux figure:
//
//   wine_reads GetValueData_us=<microseconds per call>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_shape.h"
#include "platform/native/registry_key.h"
#include "tools/host/quorvel_library.h"

namespace {

using quorvel::bench::key_path;
using quorvel::bench::kValuesPerKey;
using quorvel::bench::value_data;
using quorvel::bench::value_name;

constexpr std::size_t kValues = 1000;
constexpr int kRounds = 9;

struct Ref {
    std::string path;
    std::string name;
    std::string data;
};

bool store(const Ref& ref) {
    quorvel::native::RegistryKey key;
    return key.create(HKEY_CURRENT_USER, ref.path) == ERROR_SUCCESS &&
           key.set_text(ref.name.c_str(), ref.data) == ERROR_SUCCESS;
}

}  // namespace

int main() {
    quorvel::host::Library quorvel;
    if (!quorvel.loaded()) {
        std::fprintf(stderr, "wine_reads: cannot load quorvel.dll\n");
        return 1;
    }
    const quorvel::bench::SpreadOrder order(kValues, kValues);
    std::vector<Ref> refs;
    for (std::size_t j = 0; j < order.size(); ++j) {
        const std::size_t k = order[j] / kValuesPerKey;
        const std::size_t v = order[j] % kValuesPerKey;
        refs.push_back({key_path(k), value_name(v), value_data(k, v)});
        if (!store(refs.back())) {
            std::fprintf(stderr, "wine_reads: cannot store %s\n", refs.back().path.c_str());
            return 1;
        }
    }
    const std::uint32_t user = quorvel.GetReservedKey(1);
    // One pass to check and warm, then timed passes; the median pass stands.
    for (const Ref& ref : refs) {
        if (ref.data != quorvel.GetValueData(user, ref.path.c_str(), ref.name.c_str())) {
            std::fprintf(stderr, "wine_reads: %s\\%s did not read back\n", ref.path.c_str(),
                         ref.name.c_str());
            return 1;
        }
    }
    std::vector<double> per_call_us;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        for (const Ref& ref : refs) quorvel.GetValueData(user, ref.path.c_str(), ref.name.c_str());
        const std::chrono::duration<double, std::micro> spent =
            std::chrono::steady_clock::now() - start;
        per_call_us.push_back(spent.count() / static_cast<double>(refs.size()));
    }
    std::sort(per_call_us.begin(), per_call_us.end());
    std::printf("wine_reads GetValueData_us=%.3f\n", per_call_us[per_call_us.size() / 2]);
    return 0;
}
