#include "hive_location.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "system_calls.h"

namespace quorvel::service {
namespace {

bool is_absolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

// The user's home: $HOME when it is an absolute path, else the password database.
std::string home_directory() {
    const char* home = std::getenv("HOME");
    if (is_absolute(home)) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        is_absolute(found->pw_dir)) {
        return found->pw_dir;
    }
    return {};
}

}  // namespace

LONG status_from_errno(int error) {
    switch (error) {
        case EACCES:
        case EPERM:
        case EROFS:
            return ERROR_ACCESS_DENIED;
        case ENOENT:
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_REGISTRY_IO_FAILED;
    }
}

LONG locate_hive(HiveKind hive, HiveLocation* location) {
    const char* name = hive == HiveKind::kUser ? kUserHiveFile : kMachineHiveFile;
    const char* override_dir = std::getenv(kRegistryDirVariable);
    if (override_dir != nullptr && override_dir[0] != '\0') {
        // A relative directory would move the registry with the working directory; refuse it
        // rather than fall back to the real hives the caller chose not to use.
        if (!is_absolute(override_dir)) return ERROR_PATH_NOT_FOUND;
        location->directory = override_dir;
        location->directory_mode = 0755;  // it holds the machine hive, which all may read
    } else if (hive == HiveKind::kUser) {
        // The XDG convention ignores a relative $XDG_DATA_HOME and asks for 0700 directories.
        const char* data_home = std::getenv("XDG_DATA_HOME");
        if (is_absolute(data_home)) {
            location->directory = data_home;
        } else {
            const std::string home = home_directory();
            if (home.empty()) return ERROR_PATH_NOT_FOUND;
            location->directory = home + "/.local/share";
        }
        location->directory += "/quorvel";
        location->directory_mode = 0700;
    } else {
        location->directory = kMachineHiveDirectory;
        location->directory_mode = 0755;
    }
    while (location->directory.size() > 1 && location->directory.back() == '/') {
        location->directory.pop_back();
    }
    location->file = location->directory + "/" + name;
    location->file_mode = hive == HiveKind::kUser ? 0600 : 0644;
    return ERROR_SUCCESS;
}

LONG ensure_directory(const std::string& directory, mode_t mode) {
    struct stat info {};
    if (system_calls().stat(directory.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode) ? ERROR_SUCCESS : ERROR_PATH_NOT_FOUND;
    }
    if (errno != ENOENT) return status_from_errno(errno);
    const std::size_t slash = directory.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        const LONG parent = ensure_directory(directory.substr(0, slash), mode);
        if (parent != ERROR_SUCCESS) return parent;
    }
    if (system_calls().mkdir(directory.c_str(), mode) != 0) {
        if (errno == EEXIST) return ERROR_SUCCESS;  // another process made it meanwhile
        return status_from_errno(errno);
    }
    // mkdir honours the umask; the mode is part of the hive's promise, so set it outright.
    if (system_calls().chmod(directory.c_str(), mode) != 0) return status_from_errno(errno);
    return ERROR_SUCCESS;
}

}  // namespace quorvel::service
