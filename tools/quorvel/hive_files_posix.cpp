#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "hive_files.h"
#include "native_registry.h"
#include "root_keys.h"

namespace quorvel::tool {

namespace {

// The service names the file by its own rules (README: "Where the hives live"), so that a
// message never sends the reader to another file than the one the service refused.
LONG hive_file(Root root, std::string* file) {
    DWORD size = 0;
    LONG status = QuorvelRegQueryHiveFile(root_key(root), nullptr, &size);
    if (status != ERROR_SUCCESS) return status;
    std::string path(size, '\0');
    status = QuorvelRegQueryHiveFile(root_key(root), path.data(), &size);
    if (status != ERROR_SUCCESS) return status;
    path.resize(size > 0 ? size - 1 : 0);
    *file = path;
    return ERROR_SUCCESS;
}

// Only a path that is known not to be there is missing: one that this user may not look at
// (a folder on the way it cannot search) may well exist.
bool missing(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

// The topmost folder of path that is missing: where the missing part starts.
std::string missing_part(std::string path) {
    std::string missing_folder = path;
    while (!path.empty() && missing(path)) {
        missing_folder = path;
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        path.erase(slash);
    }
    return missing_folder;
}

}  // namespace

std::string hive_file_note(Root root) {
    std::string file;
    const LONG status = hive_file(root, &file);
    if (status == ERROR_PATH_NOT_FOUND) {
        return "no hive folder: no usable QUORVEL_REGISTRY_DIR, XDG_DATA_HOME, HOME or home in "
               "the password database";
    }
    if (status == ERROR_ACCESS_DENIED) {
        return "no hive folder: a folder on the way to it may be changed by another user";
    }
    if (status != ERROR_SUCCESS) return {};
    if (!missing(file)) return "hive file " + file;
    const std::size_t slash = file.rfind('/');
    const std::string directory = slash == 0 ? std::string("/") : file.substr(0, slash);
    if (!missing(directory)) return "hive file " + file + ", not created yet";
    // The topmost missing folder is worth naming: it is what the service could not make.
    return "hive file " + file + ": folder " + missing_part(directory) + " does not exist";
}

}  // namespace quorvel::tool
