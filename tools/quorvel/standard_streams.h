#pragma once

#include <cstdio>

namespace quorvel::tool {

// Value data and .reg files pass through the standard streams byte for byte: the C runtime
// must not turn line ends into CR LF or stop at a ^Z where it would.
void use_binary_mode(std::FILE* stream);

// Whether the descriptor is a terminal, where a progress line is worth drawing.
bool is_terminal(int descriptor);

}  // namespace quorvel::tool
