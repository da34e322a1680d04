#include <unistd.h>

#include "standard_streams.h"

namespace quorvel::tool {

// Streams on Linux have no text mode.
void use_binary_mode(std::FILE*) {}

bool is_terminal(int descriptor) {
    return isatty(descriptor) != 0;
}

}  // namespace quorvel::tool
