#include "command_options.h"

#include <cstring>

namespace quorvel::tool {
namespace {

CommandOptions current_options;

struct OptionRule {
    const char* command;
    const char* options;  // the spellings it takes, space-separated, with spaces around
};

constexpr OptionRule kRules[] = {
    {"get", " --raw --json "},
    {"set", " --type -t "},
    {"list", " --json -r --recursive "},
};

bool is_option_word(const std::string& word) {
    return word == "--type" || word == "-t" || word.rfind("--type=", 0) == 0 || word == "--raw" ||
           word == "--json" || word == "-r" || word == "--recursive";
}

bool takes(const std::string& command, const std::string& option) {
    for (const OptionRule& rule : kRules) {
        if (command == rule.command) {
            return std::strstr(rule.options, (" " + option + " ").c_str()) != nullptr;
        }
    }
    return false;
}

}  // namespace

bool parse_command_options(const std::string& command, int argc, char** argv,
                           CommandOptions* options, std::vector<char*>* arguments,
                           std::string* error) {
    bool options_end = false;
    for (int i = 0; i < argc; ++i) {
        const std::string word = argv[i];
        if (options_end || !is_option_word(word)) {
            if (!options_end && word == "--") {
                options_end = true;
                continue;
            }
            arguments->push_back(argv[i]);
            continue;
        }
        const std::string name = word.rfind("--type=", 0) == 0 ? "--type" : word;
        if (!takes(command, name)) {
            *error = command + " takes no option " + name;
            return false;
        }
        if (name == "--type" || name == "-t") {
            if (word.rfind("--type=", 0) == 0) {
                options->type = word.substr(7);
            } else if (i + 1 < argc) {
                options->type = argv[++i];
            } else {
                *error = name +
                         " needs a type: REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
                         "REG_QWORD or REG_BINARY";
                return false;
            }
        } else if (name == "--raw") {
            options->raw = true;
        } else if (name == "--json") {
            options->json = true;
        } else {
            options->recursive = true;
        }
    }
    if (options->raw && options->json) {
        *error = "--raw and --json do not go together";
        return false;
    }
    return true;
}

const CommandOptions& command_options() {
    return current_options;
}

void set_command_options(const CommandOptions& options) {
    current_options = options;
}

}  // namespace quorvel::tool
