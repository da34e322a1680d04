// What the operations fuzzer passes to the calls, made from its input: paths with doubled,
// leading and trailing backslashes, names in mixed case and of bytes 0x80 to 0xFF, names around
// the length limits (255-character key names, 16,383-character value names), trees near 512
// levels (or as deep as the target asks), null pointers, and the previous GetValueData result
// passed straight back in.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <string>
#include <utility>

namespace quorvel::fuzz {

// An argument as the call gets it: null, text of the input's making, or the pointer the last
// GetValueData returned, passed as it is.
struct Arg {
    enum class Kind { kNull, kText, kLastResult } kind = Kind::kNull;
    std::string text;
};

std::string repeat(const std::string& unit, std::size_t count);
// Text as a report shows it: printable ASCII, the rest in hex, long texts cut short.
std::string shown(const char* text);

class ArgumentMaker {
  public:
    // deepest: how many levels a deep path may have (beyond the 512 a tree may have, where
    // the depth limit is what is under test).
    ArgumentMaker(FuzzedDataProvider& in, std::string user_id, std::size_t deepest)
        : in_(in), user_id_(std::move(user_id)), deepest_(deepest) {}

    Arg path();
    Arg value_name();
    Arg data();
    // Swaps the case of ASCII letters where the input says so: the same names, spelt anew.
    std::string respelt(const std::string& text);

  private:
    std::string name_piece();

    FuzzedDataProvider& in_;
    std::string user_id_;
    std::size_t deepest_;
};

}  // namespace quorvel::fuzz
