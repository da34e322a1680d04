#include "hive_files.h"

namespace quorvel::tool {

// The platform's hives are its own: there is no file of ours to name.
std::string hive_file_note(Root) {
    return {};
}

}  // namespace quorvel::tool
