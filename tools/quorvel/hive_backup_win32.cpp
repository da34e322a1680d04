#include <cstdio>

#include "exit_status.h"
#include "hive_backup.h"

namespace quorvel::tool {
namespace {

int unavailable() {
    std::fputs(
        "quorvel: backup and restore work on the Linux registry service; on Windows use the "
        "platform's reg save and reg restore\n",
        stderr);
    return kExitOtherFailure;
}

}  // namespace

int back_up_hive(Root, const char*, const char*) {
    return unavailable();
}

int restore_hive(Root, const char*, const char*) {
    return unavailable();
}

}  // namespace quorvel::tool
