// GetValueData on values of every type and size the platform can hold: the data as text up
// to the first zero byte, whole however long, and the empty text through a valid pointer
// whenever there is nothing to read.
#include <cstdint>
#include <string>
#include <vector>

#include "behaviour_fixture.h"

namespace quorvel::behaviour {
namespace {

using ReadValue = BehaviourTest;

std::vector<std::uint8_t> dword_bytes(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

TEST_F(ReadValue, GivesTheDataAsTextUpToTheFirstZeroByte) {
    // 1024 bytes is the library's own read buffer: the lengths around it are where a read
    // is cut short or runs over.
    const struct {
        const char* name;
        DWORD type;
        std::vector<std::uint8_t> data;
        std::string text;
    } cases[] = {
        {"plain", REG_SZ, text_bytes("abc"), "abc"},
        {"empty", REG_SZ, text_bytes(""), ""},
        {"no bytes at all", REG_SZ, {}, ""},
        {"string without its zero byte", REG_SZ, text_bytes("xyz", false), "xyz"},
        {"1023 characters", REG_SZ, text_bytes(patterned_text(1023)), patterned_text(1023)},
        {"1024 characters", REG_SZ, text_bytes(patterned_text(1024)), patterned_text(1024)},
        {"1025 characters", REG_SZ, text_bytes(patterned_text(1025)), patterned_text(1025)},
        {"70000 characters", REG_SZ, text_bytes(patterned_text(70000)), patterned_text(70000)},
        {"expandable, left unexpanded", REG_EXPAND_SZ, text_bytes("%SystemRoot%\\quorvel"),
         "%SystemRoot%\\quorvel"},
        {"multi-string", REG_MULTI_SZ, {'o', 'n', 'e', 0, 't', 'w', 'o', 0, 0}, "one"},
        {"dword 65", REG_DWORD, dword_bytes(65), "A"},
        {"dword of three letters", REG_DWORD, dword_bytes(0x00434241), "ABC"},
        {"dword without a zero byte", REG_DWORD, dword_bytes(0x44434241), "ABCD"},
        {"binary", REG_BINARY, {'Q', 0, 'R'}, "Q"},
        {"binary starting with zero", REG_BINARY, {0, 'R'}, ""},
        {"binary of 1024 bytes, no zero", REG_BINARY, text_bytes(patterned_text(1024), false),
         patterned_text(1024)},
        {"binary of 3000 bytes, no zero", REG_BINARY, text_bytes(patterned_text(3000), false),
         patterned_text(3000)},
    };
    for (const auto& c : cases) put(base(), c.name, c.type, c.data);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* text = library.GetValueData(user(), base().c_str(), c.name);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST_F(ReadValue, NothingToReadGivesTheEmptyTextThroughAValidPointer) {
    put_text(base(), "present", "x");
    const struct {
        const char* label;
        Key parent;
        std::string path;
        const char* name;
    } cases[] = {
        {"missing key", user(), below("missing"), "present"},
        {"missing value", user(), base(), "missing"},
        {"no parent key", 0, base(), "present"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const char* text = library.GetValueData(c.parent, c.path.c_str(), c.name);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "");
    }
    EXPECT_FALSE(key_exists(platform_user(), below("missing"))) << "a read must create nothing";
}

}  // namespace
}  // namespace quorvel::behaviour
