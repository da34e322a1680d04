// QuorvelRegQueryHiveFile: which file holds a root's hive, for whoever must name it (the
// quorvel tool's messages about a damaged or refused hive). It answers from the rules the
// service opens hives by, trust of the folders on the way included, so that no caller keeps
// a copy of those rules that could name another file.
#include <cstring>
#include <string>

#include "api_entry.h"
#include "api_support.h"
#include "hive_location.h"
#include "quorvel_registry.h"

using namespace quorvel::service;

extern "C" {

LONG QuorvelRegQueryHiveFile(HKEY root, LPSTR file, LPDWORD file_size) {
    HiveKind hive = HiveKind::kUser;
    if (!hive_of_root(root, &hive)) return ERROR_INVALID_HANDLE;
    if (file_size == nullptr) return ERROR_INVALID_PARAMETER;
    // The gate is taken as by every call, though only the environment and the folders on the
    // way are looked at.
    return run_call([&](CallContext&) {
        std::string path;
        const LONG status = locate_hive_file(hive, &path);
        if (status != ERROR_SUCCESS) return status;
        const DWORD needed = static_cast<DWORD>(path.size() + 1);
        const DWORD offered = *file_size;
        *file_size = needed;
        if (file == nullptr) return static_cast<LONG>(ERROR_SUCCESS);
        if (offered < needed) return static_cast<LONG>(ERROR_MORE_DATA);
        std::memcpy(file, path.c_str(), needed);
        return static_cast<LONG>(ERROR_SUCCESS);
    });
}

}  // extern "C"
