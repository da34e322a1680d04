// quorvel: store and read registry values from the command line (text through the library's
// four exports, loaded by name as any host loads them), and list, delete, export and import
// keys and values in the platform's .reg format, through the registry itself. Exit statuses
// are in exit_status.h, one meaning each, so that scripts can rely on them.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "command_options.h"
#include "edit_commands.h"
#include "exit_status.h"
#include "help_text.h"
#include "hive_commands.h"
#include "value_commands.h"

namespace {

using quorvel::tool::command_help;
using quorvel::tool::overview_help;

int usage() {
    std::fputs(overview_help(), stderr);
    return 2;
}

int command_usage(const char* command) {
    std::fputs(command_help(command)->c_str(), stderr);
    return 2;
}

bool asks_for_help(const char* argument) {
    return std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0;
}

int help(int argc, char** argv) {
    if (argc < 3) {
        std::fputs(overview_help(), stdout);
        if (!quorvel::tool::editing_available()) {
            std::fputs(
                "This build has get and set only: its registry service cannot enumerate "
                "or delete yet.\n",
                stdout);
        }
        return 0;
    }
    const std::optional<std::string> text = command_help(argv[2]);
    if (!text) {
        std::fprintf(stderr, "quorvel: no command '%s'\n", argv[2]);
        return usage();
    }
    std::fputs(text->c_str(), stdout);
    return 0;
}

// Help and --version printed on standard output reached it: a full disk or a closed pipe
// is a failure, as for every command that prints.
int printed(int status) {
    if (status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout))) {
        std::fprintf(stderr, "quorvel: cannot write to standard output\n");
        return quorvel::tool::kExitOtherFailure;
    }
    return status;
}

struct Command {
    const char* name;
    int min_arguments;  // after the command's name
    int max_arguments;
    int (*run)(int argc, char** argv);
};

// The counts allow either form of a key, ROOT KEYPATH or ROOT\KEYPATH; each command checks
// its arguments further once it knows which form it was given.
constexpr Command kEditCommands[] = {
    {"get", 2, 3, quorvel::tool::run_get},       {"set", 3, 4, quorvel::tool::run_set},
    {"list", 1, 2, quorvel::tool::run_list},     {"delete", 1, 3, quorvel::tool::run_delete},
    {"export", 2, 3, quorvel::tool::run_export}, {"import", 1, 1, quorvel::tool::run_import},
    {"backup", 2, 2, quorvel::tool::run_backup}, {"restore", 2, 2, quorvel::tool::run_restore},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* command = argv[1];
    if (std::strcmp(command, "help") == 0 || asks_for_help(command)) {
        return printed(help(argc, argv));
    }
    if (argc > 2 && asks_for_help(argv[2])) {
        if (!command_help(command)) return usage();
        std::fputs(command_help(command)->c_str(), stdout);
        return printed(0);
    }

    if (std::strcmp(command, "--version") == 0) {
        std::printf("quorvel %s\n", QUORVEL_VERSION);
        return printed(0);
    }

    for (const Command& entry : kEditCommands) {
        if (std::strcmp(command, entry.name) != 0) continue;
        quorvel::tool::CommandOptions options;
        std::vector<char*> arguments;
        std::string error;
        if (!quorvel::tool::parse_command_options(command, argc - 2, argv + 2, &options, &arguments,
                                                  &error)) {
            std::fprintf(stderr, "quorvel: %s\n", error.c_str());
            return command_usage(command);
        }
        quorvel::tool::set_command_options(options);
        const int count = static_cast<int>(arguments.size());
        if (count < entry.min_arguments || count > entry.max_arguments) {
            return command_usage(command);
        }
        arguments.push_back(nullptr);
        return entry.run(count, arguments.data());
    }
    std::fprintf(stderr, "quorvel: no command '%s'\n", command);
    return usage();
}
