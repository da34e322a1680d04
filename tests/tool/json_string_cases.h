#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

// One table of cases for the text every platform shares, and one more per platform for the
// text of its own registry's encoding.
namespace quorvel::tool {

struct JsonCase {
    const char* what;
    std::string text;
    const char* json;
};

// Named by what it shows: gtest would otherwise print the case's bytes, the string's unused
// buffer among them.
inline void PrintTo(const JsonCase& row, std::ostream* out) {
    *out << row.what;
}

class JsonStringTest : public ::testing::TestWithParam<JsonCase> {};

}  // namespace quorvel::tool
