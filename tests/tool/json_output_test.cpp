// What --json writes for text: pure ASCII JSON whatever the bytes, so that any parser reads it.
#include "tools/quorvel/json_output.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "json_string_cases.h"

namespace quorvel::tool {
namespace {

TEST_P(JsonStringTest, EscapesAsJsonWants) {
    EXPECT_EQ(json_string(GetParam().text), GetParam().json) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Ascii, JsonStringTest,
    ::testing::Values(JsonCase{"plain", "plain", "\"plain\""},
                      JsonCase{"quote and backslash", "say \"hi\" C:\\x", R"("say \"hi\" C:\\x")"},
                      JsonCase{"line breaks and tab", "a\r\nb\tc", R"("a\r\nb\tc")"},
                      JsonCase{"other control characters", std::string("\x01\x1f\x7f", 3),
                               R"("\u0001\u001f\u007f")"}));

TEST(JsonValueTest, EachTypeHasItsShape) {
    RegValue multi{"m", false, kRegMultiSz, {'a', 0, 'b', 0, 0}, 0};
    EXPECT_EQ(json_value(multi), R"({"name": "m", "type": "REG_MULTI_SZ", "data": ["a", "b"]})");
    RegValue qword{"", false, kRegQword, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 0};
    EXPECT_EQ(json_value(qword),
              R"({"name": "", "type": "REG_QWORD", "data": 18446744073709551615})");
    // Data not of their type's form go as hex digits, as get shows them.
    RegValue short_dword{"d", false, kRegDword, {1, 2}, 0};
    EXPECT_EQ(json_value(short_dword), R"({"name": "d", "type": "REG_DWORD", "data": "0102"})");
    RegValue unknown{"x", false, 0x1234, {0xab}, 0};
    EXPECT_EQ(json_value(unknown), R"j({"name": "x", "type": "hex(1234)", "data": "ab"})j");
}

}  // namespace
}  // namespace quorvel::tool
