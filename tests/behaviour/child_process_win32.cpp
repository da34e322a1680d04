#include <windows.h>

#include <string>

#include "child_process_platform.h"

namespace quorvel::behaviour {

const char* const kExecutableSuffix = ".exe";

ChildOutcome run_image(const std::string& image, const std::string& program,
                       const std::vector<std::string>& arguments, int timeout_seconds) {
    ChildOutcome outcome;
    std::string command_line = "\"" + image + "\"";
    for (const std::string& argument : arguments) command_line += " \"" + argument + "\"";

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // A crash in the child must end it with its exception code, not wait on a debugger.
    const UINT error_mode = GetErrorMode();
    SetErrorMode(error_mode | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    const BOOL started = CreateProcessA(image.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                        0, nullptr, nullptr, &startup, &process);
    const DWORD start_error = GetLastError();
    SetErrorMode(error_mode);
    if (!started) {
        outcome.description = "cannot start " + image + ", error " + std::to_string(start_error);
        return outcome;
    }
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, timeout_seconds * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        CloseHandle(process.hProcess);
        outcome.description =
            program + " did not end within " + std::to_string(timeout_seconds) + " s";
        return outcome;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    // Exception codes (0xC0000005 and the like) are how a crashed process ends.
    outcome.exited = code < 0xC0000000u;
    outcome.exit_code = static_cast<int>(code);
    char hex[16];
    wsprintfA(hex, "0x%08lX", code);
    outcome.description = program + " ended with code " + std::to_string(code) + " (" + hex + ")";
    return outcome;
}

}  // namespace quorvel::behaviour
