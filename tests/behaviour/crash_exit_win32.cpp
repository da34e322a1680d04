#include <windows.h>

#include "crash_exit.h"

namespace quorvel::behaviour {
namespace {

// Wine starts its debugger for a crash whatever the error mode says, and the debugger can
// wait for ever; ending the process at once with the exception's code shows the crash.
LONG CALLBACK end_on_crash(EXCEPTION_POINTERS* exception) {
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_ILLEGAL_INSTRUCTION ||
        code == EXCEPTION_PRIV_INSTRUCTION || code == EXCEPTION_STACK_OVERFLOW) {
        TerminateProcess(GetCurrentProcess(), code);
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void end_at_once_on_crash() {
    AddVectoredExceptionHandler(1, end_on_crash);
}

}  // namespace quorvel::behaviour
