// Which values the read benchmarks visit, shared with the check that they visit what their
// names say: one value again and again, values drawn uniformly from the whole hive, and values
// drawn with Zipf's skew (the hottest hundred take most reads), the hot ones spread over the
// hive rather than bunched at its start.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <random>
#include <vector>

namespace quorvel::bench::peers {

inline std::vector<std::size_t> warm_indices(std::size_t values, std::size_t count) {
    return std::vector<std::size_t>(count, values / 2);
}

inline std::vector<std::size_t> uniform_indices(std::size_t values, std::size_t count,
                                                unsigned seed) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::size_t> pick(0, values - 1);
    std::vector<std::size_t> indices(count);
    for (std::size_t& index : indices) index = pick(random);
    return indices;
}

// Rank r (0 the hottest) is drawn with weight 1 / (r + 1); rank r is value r * step mod values.
inline std::vector<std::size_t> zipf_indices(std::size_t values, std::size_t count, unsigned seed) {
    std::vector<double> cumulative(values);
    double sum = 0;
    for (std::size_t r = 0; r < values; ++r) cumulative[r] = sum += 1.0 / double(r + 1);
    std::size_t step = values / 3 + 1;
    while (std::gcd(step, values) != 1) ++step;
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> pick(0, sum);
    std::vector<std::size_t> indices(count);
    for (std::size_t& index : indices) {
        const auto at = std::lower_bound(cumulative.begin(), cumulative.end(), pick(random));
        const auto rank = static_cast<std::size_t>(std::min<std::ptrdiff_t>(
            at - cumulative.begin(), static_cast<std::ptrdiff_t>(values) - 1));
        index = (rank * step) % values;
    }
    return indices;
}

}  // namespace quorvel::bench::peers
