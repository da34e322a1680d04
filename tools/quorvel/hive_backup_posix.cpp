#include <cstdio>
#include <string>

#include "exit_status.h"
#include "failure_report.h"
#include "hive_backup.h"
#include "native_registry.h"

namespace quorvel::tool {
namespace {

HKEY root_key(Root root) {
    return root == Root::kCurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
}

}  // namespace

int back_up_hive(Root root, const char* hive, const char* file) {
    const LONG status = QuorvelRegBackupHive(root_key(root), file);
    if (status == ERROR_SUCCESS) return 0;
    if (status == ERROR_ALREADY_EXISTS) {
        std::fprintf(stderr, "quorvel: %s exists already; a backup never replaces a file\n", file);
        return kExitOtherFailure;
    }
    return report_failure(std::string("cannot back up ") + hive + " to " + file, status, root);
}

int restore_hive(Root root, const char* hive, const char* file) {
    const LONG status = QuorvelRegRestoreHive(root_key(root), file);
    if (status == ERROR_SUCCESS) return 0;
    if (status == ERROR_BADDB) {
        // The named file is at fault, not the hive, which is unchanged.
        std::fprintf(stderr, "quorvel: %s is not a hive backup; %s is unchanged\n", file, hive);
        return kExitOtherFailure;
    }
    return report_failure(std::string("cannot restore ") + hive + " from " + file, status, root);
}

}  // namespace quorvel::tool
