// quorvel: store and read text values in the registry from the command line, through the
// library's four exports, loaded by name as any host loads them; and list, delete, export and
// import keys and values in the platform's .reg format, through the registry itself.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "tools/host/quorvel_library.h"
#include "tools/quorvel/edit_commands.h"
#include "tools/quorvel/help_text.h"
#include "tools/quorvel/hive_commands.h"
#include "tools/quorvel/registry_roots.h"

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

// get and set go through the library's exports, as any host of the library would.
int get_or_set(bool get, char** argv) {
    const std::optional<quorvel::tool::Root> root = quorvel::tool::root_from_name(argv[2]);
    if (!root) {
        std::fprintf(stderr, "quorvel: '%s' is not a registry root\n", argv[2]);
        return command_usage(argv[1]);
    }

    quorvel::host::Library library;
    if (!library.loaded()) {
        std::fprintf(stderr, "quorvel: cannot load %s\n", quorvel::host::kModuleName);
        return 1;
    }
    const std::uint32_t root_key = library.GetReservedKey(quorvel::tool::root_selector(*root));
    if (get) {
        std::printf("%s\n", library.GetValueData(root_key, argv[3], argv[4]));
        return 0;
    }
    if (library.SetValueData(root_key, argv[3], argv[4], argv[5]) != 1) {
        std::fprintf(stderr, "quorvel: could not store %s in %s\\%s\n", argv[4], argv[2], argv[3]);
        return 1;
    }
    return 0;
}

struct Command {
    const char* name;
    int min_arguments;  // after the command's name
    int max_arguments;
    int (*run)(int argc, char** argv);
};

constexpr Command kEditCommands[] = {
    {"list", 1, 2, quorvel::tool::run_list},     {"delete", 2, 3, quorvel::tool::run_delete},
    {"export", 3, 3, quorvel::tool::run_export}, {"import", 1, 1, quorvel::tool::run_import},
    {"backup", 2, 2, quorvel::tool::run_backup}, {"restore", 2, 2, quorvel::tool::run_restore},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const char* command = argv[1];
    if (std::strcmp(command, "help") == 0 || asks_for_help(command)) return help(argc, argv);
    if (argc > 2 && asks_for_help(argv[2])) {
        if (!command_help(command)) return usage();
        std::fputs(command_help(command)->c_str(), stdout);
        return 0;
    }

    if (std::strcmp(command, "get") == 0 || std::strcmp(command, "set") == 0) {
        const bool get = command[0] == 'g';
        if (argc != (get ? 5 : 6)) return command_usage(command);
        return get_or_set(get, argv);
    }
    for (const Command& entry : kEditCommands) {
        if (std::strcmp(command, entry.name) != 0) continue;
        const int arguments = argc - 2;
        if (arguments < entry.min_arguments || arguments > entry.max_arguments) {
            return command_usage(command);
        }
        return entry.run(arguments, argv + 2);
    }
    std::fprintf(stderr, "quorvel: no command '%s'\n", command);
    return usage();
}
