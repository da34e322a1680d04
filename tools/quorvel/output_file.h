// Files the tool writes (exports), put in place whole and never written through a link.
#pragma once

#include <string>

namespace quorvel::tool {

// Writes bytes to a new file beside name and renames it over name, so that a link planted at
// name is replaced, never followed, and a reader sees the old file or the new one, never half
// of one. A file already there keeps its permission bits; a new one gets the usual 0666 less
// the umask. False after saying why on standard error; nothing is left behind then.
bool replace_file(const char* name, const std::string& bytes);

}  // namespace quorvel::tool
