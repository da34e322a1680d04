#include "json_string_cases.h"

namespace quorvel::tool {
namespace {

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

}  // namespace
}  // namespace quorvel::tool
