// What --json writes for text: pure ASCII JSON whatever the bytes, so that any parser reads it.
#include "tools/quorvel/json_output.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorvel::tool {
namespace {

struct JsonCase {
    const char* what;
    std::string text;
    const char* json;
};

// Named by what it shows: gtest would otherwise print the case's bytes, the string's unused
// buffer among them.
void PrintTo(const JsonCase& row, std::ostream* out) {
    *out << row.what;
}

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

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

#if !defined(_WIN32)
// The Linux registry's text is UTF-8: characters go as \u escapes, surrogate pairs past the
// basic plane; bytes that are not well-formed UTF-8 can only be U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    Utf8, JsonStringTest,
    ::testing::Values(JsonCase{"two bytes", "caf\xc3\xa9", R"("caf\u00e9")"},
                      JsonCase{"three bytes", "\xe2\x82\xac", R"("\u20ac")"},
                      JsonCase{"four bytes", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
                      JsonCase{"a lone continuation byte", "a\x80z", R"("a\ufffdz")"},
                      JsonCase{"cut short at the end", "a\xe2\x82", R"("a\ufffd\ufffd")"},
                      JsonCase{"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
                      JsonCase{"a surrogate encoded", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
                      JsonCase{"past U+10FFFF", "\xf4\x90\x80\x80",
                               R"("\ufffd\ufffd\ufffd\ufffd")"}));
#endif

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
