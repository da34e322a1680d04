#include "hive_commands.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "exit_status.h"
#include "hive_backup.h"
#include "root_names.h"

namespace quorvel::tool {
namespace {

// Whole hives are HKCU and HKLM; HKCR lives inside the machine hive and HKU holds no hive of
// its own.
std::optional<Root> hive_root(const char* name) {
    const std::optional<Root> root = root_from_name(name);
    if (root == Root::kCurrentUser || root == Root::kLocalMachine) return root;
    std::fprintf(stderr, "quorvel: '%s' is not a hive: name HKCU or HKLM\n", name);
    return std::nullopt;
}

// A hive's backup is a database file of its own, which SQLite writes and reads by name: "-"
// (a standard stream everywhere else in the tool) would only make a file called "-".
bool names_a_file(const char* file) {
    if (std::strcmp(file, "-") != 0) return true;
    std::fputs("quorvel: backup and restore take a file of their own, not a standard stream (-)\n",
               stderr);
    return false;
}

// Said of the output before the service is asked, so that a folder that is not there is the
// output's fault in the message, not the hive's.
bool output_folder_exists(const char* file) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::absolute(file, error).parent_path();
    if (!error && std::filesystem::is_directory(folder, error)) return true;
    std::fprintf(stderr, "quorvel: cannot back up to %s: the folder %s does not exist\n", file,
                 folder.string().c_str());
    return false;
}

}  // namespace

int run_backup(int, char** argv) {
    const std::optional<Root> root = hive_root(argv[0]);
    if (!root) return kExitUsage;
    if (!names_a_file(argv[1])) return kExitUsage;
    if (!output_folder_exists(argv[1])) return kExitOtherFailure;
    return back_up_hive(*root, argv[0], argv[1]);
}

int run_restore(int, char** argv) {
    const std::optional<Root> root = hive_root(argv[0]);
    if (!root) return kExitUsage;
    if (!names_a_file(argv[1])) return kExitUsage;
    return restore_hive(*root, argv[0], argv[1]);
}

}  // namespace quorvel::tool
