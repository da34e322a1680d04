#include "child_process.h"

#include "child_process_platform.h"
#include "tools/host/quorvel_library.h"

namespace quorvel::behaviour {
namespace {

// A child that deadlocks is killed after this long rather than holding up the whole run.
constexpr int kTimeoutSeconds = 30;

}  // namespace

ChildOutcome run_child(const std::string& program, const std::vector<std::string>& arguments) {
    const std::string folder = host::program_directory();
    if (folder.empty()) {
        ChildOutcome outcome;
        outcome.description = "cannot find the test program's own path";
        return outcome;
    }
    return run_image(folder + program + kExecutableSuffix, program, arguments, kTimeoutSeconds);
}

}  // namespace quorvel::behaviour
