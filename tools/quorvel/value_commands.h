// get and set: one value, typed, with an exit status for each way it can fail.
#pragma once

namespace quorvel::tool {

// Each takes its arguments after the command name, options removed (command_options()).
int run_get(int argc, char** argv);
int run_set(int argc, char** argv);

}  // namespace quorvel::tool
