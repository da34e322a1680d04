// The options a command takes, wherever they stand among its arguments: --type TYPE (set),
// --raw and --json (get), --json and -r (list). Only these words are options; any other
// argument, one that starts with "-" included, is an argument, and "--" ends the options.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quorvel::tool {

struct CommandOptions {
    std::optional<std::string> type;
    bool raw = false;
    bool json = false;
    bool recursive = false;
};

// Splits argv (the command's arguments, after its name) into options and the rest. False
// with the reason in *error for an option the command does not take or one without its
// value.
bool parse_command_options(const std::string& command, int argc, char** argv,
                           CommandOptions* options, std::vector<char*>* arguments,
                           std::string* error);

// The options of the command being run, as main parsed them.
const CommandOptions& command_options();
void set_command_options(const CommandOptions& options);

}  // namespace quorvel::tool
