// SetValueData as the platform sees the result: a REG_SZ of exactly the text and its zero
// byte, keys created where missing, 1 or 0 and nothing else, and nothing written on refusal.
#include <string>
#include <vector>

#include "behaviour_fixture.h"

namespace quorvel::behaviour {
namespace {

using WriteValue = BehaviourTest;

TEST_F(WriteValue, StoresTheTextAsAStringValueCreatingTheKey) {
    const struct {
        const char* label;
        std::string text;
    } cases[] = {
        {"short", "abc"},
        // One zero byte and nothing else, not a value of no bytes.
        {"empty", ""},
        {"spaces and separators", "C:\\Program Files\\quorvel; x=1"},
        {"1023 characters", patterned_text(1023)},
        {"1024 characters", patterned_text(1024)},
        {"5000 characters", patterned_text(5000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string path = below(std::string("new\\") + c.label + "\\deeper");
        ASSERT_FALSE(key_exists(platform_user(), below("new\\") + c.label));
        EXPECT_EQ(library.SetValueData(user(), path.c_str(), "value", c.text.c_str()), 1);
        const StoredValue value = stored(path, "value");
        ASSERT_EQ(value.status, ERROR_SUCCESS);
        EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(value.bytes.size(), c.text.size() + 1);
        EXPECT_EQ(value.bytes, text_bytes(c.text));
        EXPECT_EQ(std::string(library.GetValueData(user(), path.c_str(), "value")), c.text);
    }
}

TEST_F(WriteValue, ReplacesAValueOfAnotherTypeWithAString) {
    const struct {
        const char* name;
        DWORD type;
        std::vector<std::uint8_t> data;
    } cases[] = {
        {"dword", REG_DWORD, {65, 0, 0, 0}},
        {"binary", REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"multi-string", REG_MULTI_SZ, {'a', 0, 'b', 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put(base(), c.name, c.type, c.data);
        EXPECT_EQ(library.SetValueData(user(), base().c_str(), c.name, "now text"), 1);
        const StoredValue value = stored(base(), c.name);
        ASSERT_EQ(value.status, ERROR_SUCCESS);
        EXPECT_EQ(value.type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(value.bytes, text_bytes("now text"));
    }
}

TEST_F(WriteValue, NullDataStoresNothingAndCreatesNoKey) {
    EXPECT_EQ(library.SetValueData(user(), below("never").c_str(), "value", nullptr), 0);
    EXPECT_FALSE(key_exists(platform_user(), below("never")));

    put_text(base(), "kept", "before");
    EXPECT_EQ(library.SetValueData(user(), base().c_str(), "kept", nullptr), 0);
    EXPECT_EQ(stored(base(), "kept").bytes, text_bytes("before"));
}

TEST_F(WriteValue, NoParentKeyGivesZero) {
    EXPECT_EQ(library.SetValueData(0, base().c_str(), "value", "text"), 0);
    EXPECT_FALSE(key_exists(platform_user(), base()));
}

// A key that GetSubKey opened grants reading only: writing a new key through it is refused,
// and the library must neither report success nor get round the refusal.
TEST_F(WriteValue, ParentOpenedForReadingOnlyGivesZeroAndWritesNothing) {
    put_text(base(), "kept", "before");
    const Key read_only = library.GetSubKey(user(), base().c_str());
    ASSERT_NE(read_only, 0u);

    // Whether the platform refuses at all is its own affair: Wine, for one, creates the
    // key anyway, and then there is nothing for the library to pass on.
    if (RegistryKey().create(to_hkey(read_only), "platform probe") == ERROR_SUCCESS) {
        RegCloseKey(to_hkey(read_only));
        GTEST_SKIP() << "the platform creates keys below a key opened for reading only";
    }

    EXPECT_EQ(library.SetValueData(read_only, "child", "value", "text"), 0);
    EXPECT_FALSE(key_exists(platform_user(), below("child")));
    EXPECT_EQ(stored(base(), "kept").bytes, text_bytes("before"));
    RegCloseKey(to_hkey(read_only));
}

}  // namespace
}  // namespace quorvel::behaviour
