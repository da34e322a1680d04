// Where a hive's read index lives. It is a cache: it belongs in memory, out of the hive's disk
// footprint and gone after a reboot, in a folder only the hive's owner may write (anyone who
// may put a file there could feed readers values):
// - QUORVEL_READ_INDEX_DIR, for tests and benchmarks (never under secure execution); empty
//   means no index, and so does QUORVEL_REGISTRY_DIR without it. Every process that writes
//   such hives must be given the same;
// - a user's hive: /run/user/<euid>, the user's runtime folder ($XDG_RUNTIME_DIR of a login
//   session), when it is a folder of the effective user's, mode 0700. Its name, not the
//   variable: every process that writes the hive must find the index its readers trust, also
//   one started outside a session (cron, a service, su), which has no such variable;
// - the machine hive, for root only (others read its published copy): /run/quorvel, root's,
//   writable by no one else, made when missing.
// Without such a folder there is no index, and every read goes to SQLite.
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "folder_trust.h"
#include "hive_location.h"
#include "read_index.h"
#include "system_calls.h"

namespace quorvel::service {
namespace {

constexpr const char* kIndexDirVariable = "QUORVEL_READ_INDEX_DIR";
constexpr const char* kMachineIndexDirectory = "/run/quorvel";

const char* caller_variable(const char* name) {
    if (getauxval(AT_SECURE) != 0) return nullptr;
    return secure_getenv(name);
}

bool owned_folder(const std::string& path, mode_t exact_mode, bool any_unwritable_mode) {
    struct stat info {};
    if (path.empty() || path[0] != '/') return false;
    if (system_calls().lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    if (info.st_uid != effective_user()) return false;
    const mode_t mode = info.st_mode & 07777;
    return any_unwritable_mode ? (mode & 022) == 0 : mode == exact_mode;
}

std::string index_name(const std::string& hive_path) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : hive_path) hash = (hash ^ c) * 0x100000001b3ull;
    char name[64];
    std::snprintf(name, sizeof name, "/quorvel-%016llx.index",
                  static_cast<unsigned long long>(hash));
    return name;
}

}  // namespace

std::string read_index_path(const std::string& hive_path, bool machine_hive) {
    if (const char* chosen = caller_variable(kIndexDirVariable)) {
        if (owned_folder(chosen, 0, true)) return chosen + index_name(hive_path);
        return {};
    }
    // Hives put elsewhere for a test or a benchmark keep their index where that says, or
    // have none: it never goes into the folders of the real hives' indexes.
    const char* registry_dir = caller_variable(kRegistryDirVariable);
    if (registry_dir != nullptr && registry_dir[0] != '\0') return {};
    if (!machine_hive) {
        const std::string runtime = "/run/user/" + std::to_string(effective_user());
        if (owned_folder(runtime, 0700, false)) return runtime + index_name(hive_path);
        return {};
    }
    if (effective_user() != 0) return {};
    if (!owned_folder(kMachineIndexDirectory, 0, true)) {
        system_calls().mkdir(kMachineIndexDirectory, 0755);
        if (!owned_folder(kMachineIndexDirectory, 0, true)) return {};
    }
    return kMachineIndexDirectory + index_name(hive_path);
}

}  // namespace quorvel::service
