// Which file holds a root's keys, so that a message about a refused or damaged hive can name
// the file or folder at fault. On Windows the system keeps its hives: nothing is named.
#pragma once

#include <string>

#include "root_names.h"

namespace quorvel::tool {

// The hive file and what is wrong with where it should be, e.g.
// "hive file /home/a/.local/share/quorvel/user.hive" or "hive folder /home/a does not exist";
// empty where the platform keeps its hives itself.
std::string hive_file_note(Root root);

}  // namespace quorvel::tool
