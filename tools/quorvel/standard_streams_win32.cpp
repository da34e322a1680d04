#include <fcntl.h>
#include <io.h>

#include "standard_streams.h"

namespace quorvel::tool {

void use_binary_mode(std::FILE* stream) {
    _setmode(_fileno(stream), _O_BINARY);
}

bool is_terminal(int descriptor) {
    return _isatty(descriptor) != 0;
}

}  // namespace quorvel::tool
