// The bounded cache behind found keys and recent values: it must answer exactly what was last
// stored under a name (whatever was evicted, erased or collided on the way), keep to its bounds,
// and keep what is read again when a stream of other entries passes through.
#include "clock_cache.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <utility>

namespace quorvel::service {
namespace {

struct Text {
    std::string data;
    std::size_t bytes() const { return data.capacity() > 15 ? data.capacity() + 1 : 0; }
    void drop() { std::string().swap(data); }
};

bool put(ClockCache<Text>& cache, std::int64_t number, const std::string& name,
         const std::string& data) {
    return cache.insert(number, name, [&](Text& text) { text.data = data; });
}

// Against a plain map as the model: every hit is the last value stored under its name, and
// nothing erased or cleared is ever found.
TEST(ClockCacheTest, EveryHitIsTheLastValueStoredUnderItsName) {
    ClockCache<Text> cache(64, 1 << 20, 32);
    std::map<std::pair<std::int64_t, std::string>, std::string> model;
    std::mt19937 random(7);
    for (int step = 0; step < 200000; ++step) {
        const std::int64_t number = random() % 4;
        const std::string name = "n" + std::to_string(random() % 60);
        const std::string data = std::string(random() % 40, 'x') + std::to_string(step);
        const auto key = std::make_pair(number, name);
        switch (random() % 10) {
            case 0:
                cache.erase(number, name);
                model.erase(key);
                break;
            case 1:
                if (random() % 50 == 0) {
                    cache.clear();
                    model.clear();
                }
                break;
            case 2:
            case 3:
            case 4:
                ASSERT_TRUE(put(cache, number, name, data));
                model[key] = data;
                break;
            default:
                if (const Text* found = cache.find(number, name)) {
                    const auto expected = model.find(key);
                    ASSERT_NE(expected, model.end()) << "step " << step << ": " << name;
                    ASSERT_EQ(found->data, expected->second) << "step " << step;
                }
        }
        ASSERT_LE(cache.size(), 64u);
    }
}

// What is read between passes stays while a scan of many other entries goes through; a cache
// that starts over when full, or evicts by age alone, loses it.
TEST(ClockCacheTest, EntriesReadAgainOutlastAScanOfOthers) {
    ClockCache<Text> cache(100, 1 << 20, 32);
    for (int hot = 0; hot < 20; ++hot) ASSERT_TRUE(put(cache, 1, "hot" + std::to_string(hot), "h"));
    for (int cold = 0; cold < 5000; ++cold) {
        ASSERT_TRUE(put(cache, 2, "cold" + std::to_string(cold), "c"));
        if (cold % 10 == 0) {
            for (int hot = 0; hot < 20; ++hot) {
                ASSERT_NE(cache.find(1, "hot" + std::to_string(hot)), nullptr)
                    << "hot " << hot << " lost after " << cold << " others";
            }
        }
    }
}

// The byte bound counts what entries hold: large entries push others out, one that cannot fit
// even alone is refused, and what stays stays exact.
TEST(ClockCacheTest, KeepsToItsByteBound) {
    constexpr std::size_t kBound = 64 * 1024;
    ClockCache<Text> cache(4096, kBound, 64);
    for (int i = 0; i < 1000; ++i) {
        const std::string data(static_cast<std::size_t>(100 + (i * 977) % 5000), 'a' + i % 26);
        ASSERT_TRUE(put(cache, i, "v", data));
        ASSERT_LE(cache.bytes_held(), kBound);
        ASSERT_NE(cache.find(i, "v"), nullptr);
        EXPECT_EQ(cache.find(i, "v")->data, data);
    }
    EXPECT_FALSE(put(cache, 1, "huge", std::string(kBound, 'z')));
    EXPECT_EQ(cache.find(1, "huge"), nullptr);
    EXPECT_LE(cache.bytes_held(), kBound);
}

}  // namespace
}  // namespace quorvel::service
