#include "classes_view.h"

#include "hive_connection.h"
#include "hive_schema.h"
#include "key_path.h"

namespace quorvel::service {
namespace {

// Whether the hive has the key at full_path; its row id in *id, and in *generation the hive
// file it was found in.
LONG has_key(CallScope& scope, HiveKind hive, const std::string& full_path, bool* found,
             std::int64_t* id, std::uint64_t* generation = nullptr) {
    *found = false;
    HiveConnection* connection = nullptr;
    LONG status = classes_connection(scope, hive, &connection);
    if (status != ERROR_SUCCESS || connection == nullptr) return status;
    status = connection->find_key(full_path, id);
    *found = status == ERROR_SUCCESS;
    if (generation != nullptr) *generation = connection->generation();
    return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

}  // namespace

LONG classes_connection(CallScope& scope, HiveKind hive, HiveConnection** connection) {
    *connection = nullptr;
    const LONG status = scope.session().connection(hive, HiveUse::kRead, connection);
    // A user with no place for a hive (no home) has no classes of their own: the view is the
    // machine's alone, as it is for a user whose hive holds no classes yet.
    if (hive == HiveKind::kUser && status == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
    return status;
}

std::string classes_path(std::string_view relative) {
    return join_folded(kClassesRootPath, relative);
}

LONG classes_target(CallScope& scope, const HiveKey& view_key, HiveKey* target) {
    const std::string full = classes_path(view_key.path);
    for (const HiveKind hive : {HiveKind::kUser, HiveKind::kMachine}) {
        bool found = false;
        std::int64_t id = kUnresolvedKey;
        std::uint64_t generation = 0;
        const LONG status = has_key(scope, hive, full, &found, &id, &generation);
        if (status != ERROR_SUCCESS) return status;
        if (found) {
            *target = HiveKey{hive, id, full, view_key.depth, view_key.access, generation};
            return ERROR_SUCCESS;
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

LONG classes_creation_parent(CallScope& scope, const HiveKey& view_key,
                             const std::vector<std::string_view>& names, HiveKey* parent,
                             std::size_t* made_below) {
    std::string relative = view_key.path;
    std::vector<std::string> prefixes{relative};
    for (const std::string_view name : names) {
        if (!relative.empty()) relative.push_back(kSeparator);
        append_folded(relative, name);
        prefixes.push_back(relative);
    }
    for (std::size_t k = prefixes.size(); k-- > 0;) {
        const std::string full = classes_path(prefixes[k]);
        bool in_user = false;
        bool in_machine = false;
        std::int64_t user_id = kUnresolvedKey;
        std::int64_t machine_id = kUnresolvedKey;
        LONG status = has_key(scope, HiveKind::kUser, full, &in_user, &user_id);
        if (status == ERROR_SUCCESS) {
            status = has_key(scope, HiveKind::kMachine, full, &in_machine, &machine_id);
        }
        if (status != ERROR_SUCCESS) return status;
        if (!in_user && !in_machine) continue;
        const bool user = in_user && !in_machine;
        // Found by path, not by row: a key removed meanwhile is simply not there to make below.
        *parent = HiveKey{user ? HiveKind::kUser : HiveKind::kMachine, kUnresolvedKey, full,
                          view_key.depth + static_cast<std::uint32_t>(k), view_key.access};
        *made_below = k;
        return ERROR_SUCCESS;
    }
    return ERROR_KEY_DELETED;
}

}  // namespace quorvel::service
