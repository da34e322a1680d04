#include <pwd.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "hive_files.h"

namespace quorvel::tool {

namespace {

// The places the registry service uses, by its rules (README: "Where the hives live"): a
// message that names another place would send the reader to the wrong file.
bool is_absolute(const char* path) {
    return path != nullptr && path[0] == '/';
}

const char* caller_variable(const char* name) {
    if (getauxval(AT_SECURE) != 0) return nullptr;
    return secure_getenv(name);
}

// The owner of path, or of the deepest of its folders that exists.
bool deepest_owned_by_user(std::string path, bool must_exist) {
    struct stat status {};
    while (stat(path.c_str(), &status) != 0) {
        if (must_exist) return false;
        const std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) return false;
        path.erase(slash == 0 ? 1 : slash);
    }
    return status.st_uid == geteuid();
}

std::string password_home() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        is_absolute(found->pw_dir)) {
        return found->pw_dir;
    }
    return {};
}

// XDG_DATA_HOME and HOME count only where they are the effective user's.
std::string user_hive_directory() {
    const char* data_home = caller_variable("XDG_DATA_HOME");
    if (is_absolute(data_home) && deepest_owned_by_user(data_home, false)) {
        return std::string(data_home) + "/quorvel";
    }
    const char* home = caller_variable("HOME");
    if (is_absolute(home) && deepest_owned_by_user(home, true)) {
        return std::string(home) + "/.local/share/quorvel";
    }
    const std::string listed = password_home();
    return listed.empty() ? std::string() : listed + "/.local/share/quorvel";
}

bool is_machine_root(Root root) {
    return root == Root::kLocalMachine || root == Root::kClassesRoot;
}

// The hive's folder, or empty when the environment names none.
std::string hive_directory(Root root) {
    const char* override_dir = caller_variable("QUORVEL_REGISTRY_DIR");
    if (override_dir != nullptr && override_dir[0] != '\0') {
        return is_absolute(override_dir) ? override_dir : std::string();
    }
    if (is_machine_root(root)) return "/var/lib/quorvel";
    return user_hive_directory();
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
    std::string directory = hive_directory(root);
    if (directory.empty()) {
        return "no hive folder: no usable QUORVEL_REGISTRY_DIR, XDG_DATA_HOME, HOME or home in "
               "the password database";
    }
    while (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    const std::string file = directory + (is_machine_root(root) ? "/machine.hive" : "/user.hive");
    if (!missing(file)) return "hive file " + file;
    if (!missing(directory)) return "hive file " + file + ", not created yet";
    // The topmost missing folder is worth naming: it is what the service could not make.
    return "hive file " + file + ": folder " + missing_part(directory) + " does not exist";
}

}  // namespace quorvel::tool
