// Files the tool writes (exports), put in place whole and never written through a link.
#pragma once

#include <string>

namespace quorvel::tool {

// Writes bytes to a new file beside name and renames it over name, so that a reader sees the
// old file or the new one, never half of one, and a link planted at name is never followed. A
// file already there keeps its read, write and execute bits; a new one gets the usual 0666
// less the umask. A device or pipe at name (/dev/null, NUL, a terminal) is written to instead.
// POSIX: a symbolic link at name is refused unless it leads to such a device (as /dev/stdout
// does); Windows: the system does not tell a link under Wine from a file, and the rename
// replaces it.
// False after saying why on standard error; nothing is left behind then.
bool replace_file(const char* name, const std::string& bytes);

}  // namespace quorvel::tool
