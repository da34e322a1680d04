// Where the hive files live.
//
// QUORVEL_REGISTRY_DIR, when set, holds both hives. Otherwise the user hive follows the XDG
// base-directory convention for a user's data ($XDG_DATA_HOME/quorvel, by default
// ~/.local/share/quorvel) and the machine hive lives in /var/lib/quorvel.
#pragma once

#include <sys/types.h>

#include <string>

#include "open_key.h"
#include "quorvel_registry.h"

namespace quorvel::service {

inline constexpr const char* kRegistryDirVariable = "QUORVEL_REGISTRY_DIR";
inline constexpr const char* kMachineHiveDirectory = "/var/lib/quorvel";
inline constexpr const char* kMachineHiveFile = "machine.hive";
inline constexpr const char* kUserHiveFile = "user.hive";
// Beside the machine hive: a complete read-only copy that its writers publish after every
// commit, for the readers that may not open the hive itself (see hive_publishing.cpp).
inline constexpr const char* kPublishedSuffix = ".published";
inline constexpr mode_t kPublishedMode = 0644;

struct HiveLocation {
    std::string directory;
    std::string file;  // directory + '/' + the hive's file name
    // Modes for what this service creates: each hive's files are its owner's alone (a file
    // another user may open is a lock another user may hold); every user reads the machine
    // hive through its published copy.
    mode_t directory_mode = 0700;
    mode_t file_mode = 0600;
};

// Reads the environment afresh, so that a changed environment (a test, a child after fork)
// takes effect on the next connection. ERROR_PATH_NOT_FOUND when the environment names no
// usable absolute directory.
LONG locate_hive(HiveKind hive, HiveLocation* location);

// Creates the directory and any missing parents with the given mode (exactly that mode,
// whatever the umask). Existing directories are left as they are.
LONG ensure_directory(const std::string& directory, mode_t mode);

// The platform's status for a failed file system call.
LONG status_from_errno(int error);

}  // namespace quorvel::service
