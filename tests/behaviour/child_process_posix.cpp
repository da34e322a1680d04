#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "child_process_platform.h"

namespace quorvel::behaviour {

const char* const kExecutableSuffix = "";

extern "C" char** environ;

ChildOutcome run_image(const std::string& image, const std::string& program,
                       const std::vector<std::string>& arguments, int timeout_seconds) {
    ChildOutcome outcome;
    std::vector<std::string> words{image};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t child = 0;
    const int error = posix_spawn(&child, image.c_str(), nullptr, nullptr, argv.data(), environ);
    if (error != 0) {
        outcome.description = "cannot start " + image + ", error " + std::to_string(error);
        return outcome;
    }
    int status = 0;
    for (int waited_ms = 0;; waited_ms += 10) {
        if (waitpid(child, &status, WNOHANG) == child) break;
        if (waited_ms >= timeout_seconds * 1000) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            outcome.description =
                program + " did not end within " + std::to_string(timeout_seconds) + " s";
            return outcome;
        }
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    if (WIFEXITED(status)) {
        outcome.exited = true;
        outcome.exit_code = WEXITSTATUS(status);
        outcome.description = program + " exited with " + std::to_string(outcome.exit_code);
    } else {
        outcome.description = program + " was ended by signal " +
                              std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    return outcome;
}

}  // namespace quorvel::behaviour
