// What child_process.cpp asks of the platform: child_process_win32.cpp or _posix.cpp.
#pragma once

#include <string>
#include <vector>

#include "child_process.h"

namespace quorvel::behaviour {

// What a program's file name ends with: ".exe", or nothing.
extern const char* const kExecutableSuffix;

// Starts the program file image with arguments and waits for it, killing it after
// timeout_seconds; program names it in the outcome's description.
ChildOutcome run_image(const std::string& image, const std::string& program,
                       const std::vector<std::string>& arguments, int timeout_seconds);

}  // namespace quorvel::behaviour
