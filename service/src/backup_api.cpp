// QuorvelRegBackupHive and QuorvelRegRestoreHive: a whole hive to a file and back.
//
// Our own names, not the platform's RegSaveKeyA and RegRestoreKeyA: those save any key, in the
// platform's own hive format, need the backup and restore privileges and take flags and
// security attributes; these take a predefined root only (HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE: HKEY_CLASSES_ROOT is part of the machine hive, HKEY_USERS none), and the
// file is one of our SQLite hives. Code written for the platform's functions would build
// against look-alikes and get something else.
#include <string>

#include "api_entry.h"
#include "hive_connection.h"
#include "hive_identity.h"
#include "quorvel_registry.h"
#include "session.h"

namespace quorvel::service {
namespace {

// Only the two hives that are files of their own: the classes root is part of the machine hive,
// HKEY_USERS none.
bool whole_hive_of_root(HKEY root, HiveKind* hive) {
    if (root == HKEY_CURRENT_USER) {
        *hive = HiveKind::kUser;
        return true;
    }
    if (root == HKEY_LOCAL_MACHINE) {
        *hive = HiveKind::kMachine;
        return true;
    }
    return false;
}

template <typename Operation>
LONG on_hive(HKEY root, LPCSTR file, HiveUse use, Operation&& operation) {
    HiveKind hive = HiveKind::kUser;
    if (!whole_hive_of_root(root, &hive) || file == nullptr || file[0] == '\0') {
        return ERROR_INVALID_PARAMETER;
    }
    const std::string path(file);
    return run_hive_call(hive, use, [&](CallContext&, HiveConnection& connection) {
        // Look now rather than within the reader's bound: a backup of a file that is no longer
        // the hive would save the wrong one.
        if (connection.replaced(true)) return kHiveReplaced;
        return operation(connection, path);
    });
}

}  // namespace
}  // namespace quorvel::service

using namespace quorvel::service;

extern "C" {

LONG QuorvelRegBackupHive(HKEY root, LPCSTR file) {
    return on_hive(root, file, HiveUse::kRead, [](HiveConnection& hive, const std::string& path) {
        return hive.copy_to(path);
    });
}

LONG QuorvelRegRestoreHive(HKEY root, LPCSTR file) {
    return on_hive(root, file, HiveUse::kWrite, [](HiveConnection& hive, const std::string& path) {
        return hive.replace_content_from(path);
    });
}

}  // extern "C"
