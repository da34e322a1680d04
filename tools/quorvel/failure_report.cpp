#include "failure_report.h"

#include <cstdio>

#include "hive_files.h"
#include "status_text.h"

namespace quorvel::tool {
namespace {

// The statuses that come from the hive file rather than from the key or value asked for.
bool is_hive_problem(std::int32_t status) {
    return status == 3 || status == 5 || status == 1009 || status == 1015 || status == 1016;
}

}  // namespace

ExitStatus report_failure(const std::string& what, std::int32_t registry_status, Root root) {
    std::string line = "quorvel: " + what + ": " + status_text(registry_status);
    if (is_hive_problem(registry_status)) {
        const std::string note = hive_file_note(root);
        if (!note.empty()) line += " (" + note + ")";
    }
    std::fprintf(stderr, "%s\n", line.c_str());
    return exit_status_for(registry_status);
}

ExitStatus report_wrong_arguments(const char* command) {
    std::fprintf(stderr, "quorvel: wrong arguments for %s; see quorvel %s --help\n", command,
                 command);
    return kExitUsage;
}

}  // namespace quorvel::tool
