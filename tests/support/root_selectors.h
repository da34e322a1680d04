// The root selectors GetReservedKey takes and the root each one names: one table for the
// suites that check the operation (tests/unit) and the export (tests/behaviour).
#pragma once

#include <cstdint>

namespace quorvel::test_support {

enum class Root { kClassesRoot, kCurrentUser, kLocalMachine, kUsers };

struct RootSelectorCase {
    std::int32_t selector;
    Root root;
};

// 0 to 3 name the four roots; every other selector, the extremes included, the classes root.
inline constexpr RootSelectorCase kRootSelectorCases[] = {
    {0, Root::kClassesRoot},         {1, Root::kCurrentUser},
    {2, Root::kLocalMachine},        {3, Root::kUsers},
    {4, Root::kClassesRoot},         {-1, Root::kClassesRoot},
    {INT32_MAX, Root::kClassesRoot}, {INT32_MIN, Root::kClassesRoot}};

}  // namespace quorvel::test_support
