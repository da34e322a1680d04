// backup and restore: a whole hive to a file and back, over the Linux registry service.
// Each takes its own arguments (after the command name) and returns the exit status.
#pragma once

namespace quorvel::tool {

int run_backup(int argc, char** argv);
int run_restore(int argc, char** argv);

}  // namespace quorvel::tool
