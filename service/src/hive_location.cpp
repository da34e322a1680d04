#include "hive_location.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace quorvel::service {
namespace {

// A variable the caller chose, or null: under secure execution the caller may be someone the
// process must not take orders from, so nothing of theirs counts (secure_getenv gives null
// then, and AT_SECURE is asked as well, should the C library not know of every case).
const char* caller_variable(const char* name) {
    if (getauxval(AT_SECURE) != 0) return nullptr;
    return secure_getenv(name);
}

bool is_absolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The effective user's home in the password database; empty when there is none.
std::string password_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(effective_user(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        is_absolute(found->pw_dir)) {
        return found->pw_dir;
    }
    return {};
}

// A folder a variable names counts when it, or the deepest of its folders that exists, belongs
// to the effective user: root with another user's environment must not make or use folders
// in that user's home.
bool belongs_to_user(const char* path, bool must_exist, ResolvedFolder* folder) {
    if (!is_absolute(path) || resolve_folder(path, folder) != ERROR_SUCCESS) return false;
    if (must_exist && !folder->exists()) return false;
    return folder->deepest_owner == effective_user();
}

// The folder of the user hive: $XDG_DATA_HOME/quorvel, else <home>/.local/share/quorvel.
// *in_missing_home is set when it lies in a home from the password database that does not
// exist; the folder is then where the hive would be, and the result ERROR_PATH_NOT_FOUND.
LONG locate_user_folder(ResolvedFolder* folder, bool* in_missing_home) {
    // The XDG convention ignores a relative $XDG_DATA_HOME.
    const char* data_home = caller_variable("XDG_DATA_HOME");
    if (belongs_to_user(data_home, false, folder)) {
        return resolve_folder(folder->path + "/quorvel", folder);
    }
    ResolvedFolder home;
    if (!belongs_to_user(caller_variable("HOME"), true, &home)) {
        const std::string listed = password_home();
        if (listed.empty()) return ERROR_PATH_NOT_FOUND;
        const LONG status = resolve_folder(listed, &home);
        if (status != ERROR_SUCCESS) return status;
        // The home itself is never made here: a user without one has no place for a hive.
        if (!home.exists()) {
            *in_missing_home = true;
            folder->path = home.path + "/.local/share/quorvel";
            folder->existing_length = home.existing_length;
            folder->deepest_owner = home.deepest_owner;
            return ERROR_PATH_NOT_FOUND;
        }
    }
    return resolve_folder(home.path + "/.local/share/quorvel", folder);
}

LONG locate(HiveKind hive, HiveLocation* location, bool* in_missing_home) {
    const char* name = hive == HiveKind::kUser          ? kUserHiveFile
                       : hive == HiveKind::kDefaultUser ? kDefaultUserHiveFile
                                                        : kMachineHiveFile;
    const char* override_dir = caller_variable(kRegistryDirVariable);
    LONG status = ERROR_SUCCESS;
    if (override_dir != nullptr && override_dir[0] != '\0') {
        // A relative directory would move the registry with the working directory; refuse it
        // rather than fall back to the real hives the caller chose not to use.
        if (!is_absolute(override_dir)) return ERROR_PATH_NOT_FOUND;
        status = resolve_folder(override_dir, &location->folder);
        location->directory_mode = 0755;  // it holds the machine hive, which all may read
    } else if (hive == HiveKind::kUser) {
        // The XDG convention asks for 0700 directories.
        status = locate_user_folder(&location->folder, in_missing_home);
        location->directory_mode = 0700;
    } else {
        status = resolve_folder(kMachineHiveDirectory, &location->folder);
        location->directory_mode = 0755;
    }
    if (status != ERROR_SUCCESS && !*in_missing_home) return status;
    location->directory = location->folder.path;
    location->file =
        location->directory == "/" ? std::string("/") + name : location->directory + "/" + name;
    // The machine hive's live files are its owner's alone (readers take its published copy);
    // the default user's hive, which every user reads, has no copy.
    location->file_mode = hive == HiveKind::kDefaultUser ? 0644 : 0600;
    // The default user's hive lives beside the machine hive.
    location->root_may_own_directory = hive != HiveKind::kUser;
    return status;
}

}  // namespace

LONG locate_hive(HiveKind hive, HiveLocation* location) {
    bool in_missing_home = false;
    return locate(hive, location, &in_missing_home);
}

LONG locate_hive_file(HiveKind hive, std::string* file) {
    HiveLocation location;
    bool in_missing_home = false;
    const LONG status = locate(hive, &location, &in_missing_home);
    if (status != ERROR_SUCCESS && !in_missing_home) return status;
    *file = location.file;
    return ERROR_SUCCESS;
}

}  // namespace quorvel::service
