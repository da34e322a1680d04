// Where the hive files live.
//
// QUORVEL_REGISTRY_DIR, when set, holds both hives. Otherwise the user hive follows the XDG
// base-directory convention for a user's data ($XDG_DATA_HOME/quorvel, by default
// ~/.local/share/quorvel) and the machine hive lives in /var/lib/quorvel.
//
// The hives are the effective user's: $XDG_DATA_HOME and $HOME count only when they belong to
// that user (root run with another user's environment keeps to its own home), and under
// secure execution (setuid, setgid, file capabilities) no variable counts at all, so that the
// caller of a privileged program cannot choose the hives it reads and writes.
#pragma once

#include <sys/types.h>

#include <string>

#include "folder_trust.h"
#include "hive_key.h"
#include "quorvel_registry.h"

namespace quorvel::service {

inline constexpr const char* kRegistryDirVariable = "QUORVEL_REGISTRY_DIR";
inline constexpr const char* kMachineHiveDirectory = "/var/lib/quorvel";
inline constexpr const char* kMachineHiveFile = "machine.hive";
inline constexpr const char* kUserHiveFile = "user.hive";
inline constexpr const char* kDefaultUserHiveFile = "default.hive";
// Beside the machine hive: a complete read-only copy that its writers publish after every
// commit, for the readers that may not open the hive itself (see hive_publishing.cpp).
inline constexpr const char* kPublishedSuffix = ".published";
inline constexpr mode_t kPublishedMode = 0644;

struct HiveLocation {
    ResolvedFolder folder;  // the folder that holds the hive, resolved
    std::string directory;  // folder.path
    std::string file;       // directory + '/' + the hive's file name
    // Modes for what this service creates: each hive's files are its owner's alone (a file
    // another user may open is a lock another user may hold); every user reads the machine
    // hive through its published copy.
    mode_t directory_mode = 0700;
    mode_t file_mode = 0600;
    // Root may own the folder of a machine hive; a user's hive is in a folder of the user's.
    bool root_may_own_directory = false;
};

// Reads the environment afresh, so that a changed environment (a test, a child after fork)
// takes effect on the next connection. ERROR_PATH_NOT_FOUND when the environment names no
// usable absolute directory or the user's home does not exist; ERROR_ACCESS_DENIED when the
// way to the folder is not one the effective user may trust (folder_trust.h).
[[nodiscard]] LONG locate_hive(HiveKind hive, HiveLocation* location);

// The file locate_hive names, for messages about the hive: the same rules, and also a file in
// a home that does not exist (which locate_hive refuses, as no home is ever made), since that
// home is what such a message must name. Nothing is made or opened.
[[nodiscard]] LONG locate_hive_file(HiveKind hive, std::string* file);

}  // namespace quorvel::service
