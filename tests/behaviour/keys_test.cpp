// The root keys, and keys that GetSubKey opens: usable as parents for relative paths and
// closed by the host with the platform's own function.
#include <cstdint>

#include "behaviour_fixture.h"
#include "tests/support/root_selectors.h"

namespace quorvel::behaviour {
namespace {

using ReservedKey = BehaviourTest;
using SubKey = BehaviourTest;

// The roots compared with the platform's own, so that a wrong root shows.
HKEY platform_root(test_support::Root root) {
    switch (root) {
        case test_support::Root::kCurrentUser:
            return HKEY_CURRENT_USER;
        case test_support::Root::kLocalMachine:
            return HKEY_LOCAL_MACHINE;
        case test_support::Root::kUsers:
            return HKEY_USERS;
        default:
            return HKEY_CLASSES_ROOT;
    }
}

TEST_F(ReservedKey, SelectorsGiveThePlatformsRootsAndEverythingElseTheClassesRoot) {
    for (const auto& c : test_support::kRootSelectorCases) {
        EXPECT_EQ(library.GetReservedKey(c.selector), from_hkey(platform_root(c.root)))
            << "selector " << c.selector;
    }
}

TEST_F(ReservedKey, CurrentUserRootReachesWhatThePlatformStoredThere) {
    put_text(base(), "where", "current user");
    EXPECT_STREQ(library.GetValueData(library.GetReservedKey(1), base().c_str(), "where"),
                 "current user");
}

TEST_F(SubKey, MissingPathGivesZero) {
    put_text(base(), "present", "x");
    EXPECT_EQ(library.GetSubKey(user(), below("missing").c_str()), 0u);
    EXPECT_EQ(library.GetSubKey(user(), below("missing\\deeper").c_str()), 0u);
    EXPECT_FALSE(key_exists(platform_user(), below("missing"))) << "a read must create nothing";
}

TEST_F(SubKey, OpenedKeyIsAParentForRelativePathsUntilTheHostClosesIt) {
    put_text(base(), "top", "at the key itself");
    put_text(below("inner"), "deep", "one level down");
    put_text(below("inner\\innermost"), "deeper", "two levels down");

    const Key key = library.GetSubKey(user(), base().c_str());
    ASSERT_NE(key, 0u);
    EXPECT_STREQ(library.GetValueData(key, "", "top"), "at the key itself");
    EXPECT_STREQ(library.GetValueData(key, "inner", "deep"), "one level down");
    EXPECT_STREQ(library.GetValueData(key, "inner\\innermost", "deeper"), "two levels down");

    // A key opened below an opened key works the same way.
    const Key inner = library.GetSubKey(key, "inner");
    ASSERT_NE(inner, 0u);
    EXPECT_STREQ(library.GetValueData(inner, "innermost", "deeper"), "two levels down");
    EXPECT_EQ(library.GetSubKey(key, "missing"), 0u);

    EXPECT_EQ(RegCloseKey(to_hkey(inner)), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(to_hkey(key)), ERROR_SUCCESS);
}

}  // namespace
}  // namespace quorvel::behaviour
