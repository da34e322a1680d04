#include "api_support.h"

#include <unistd.h>

#include "classes_view.h"
#include "hive_schema.h"

namespace quorvel::service {

const HiveKey kClassesRoot{HiveKind::kClasses, kUnresolvedKey, "", kClassesRootDepth,
                           KEY_ALL_ACCESS};
const HiveKey kCurrentUser{HiveKind::kUser, kRootKeyId, "", 0, KEY_ALL_ACCESS};
const HiveKey kLocalMachine{HiveKind::kMachine, kRootKeyId, "", 0, KEY_ALL_ACCESS};
const HiveKey kUsers{HiveKind::kUsers, kUnresolvedKey, "", 0, KEY_ALL_ACCESS};
const HiveKey kDefaultUser{HiveKind::kDefaultUser, kRootKeyId, "", 0, KEY_ALL_ACCESS};

LONG key_row(CallScope& scope, const HiveKey& key, bool for_writing, KeyRow* row) {
    if (key.hive == HiveKind::kClasses) {
        HiveKey target;
        const LONG found = classes_target(scope, key, &target);
        // The view's key was there when its handle was opened.
        if (found == ERROR_FILE_NOT_FOUND) return ERROR_KEY_DELETED;
        if (found != ERROR_SUCCESS) return found;
        return key_row(scope, target, for_writing, row);
    }
    const LONG status = scope.session().connection(
        key.hive, for_writing ? HiveUse::kWrite : HiveUse::kRead, &row->connection);
    if (status != ERROR_SUCCESS) return status;
    if (for_writing && !row->connection->writable()) return ERROR_ACCESS_DENIED;
    if (!row->connection->holds(key)) return ERROR_KEY_DELETED;
    if (for_writing) row->path = key.path;
    row->id = kUnresolvedKey;
    return row->connection->resolve(key, &row->id);
}

bool resolve_handle(CallScope& scope, HKEY handle, KeyRef* ref) {
    switch (handle) {
        case HKEY_CLASSES_ROOT:
            ref->key = &kClassesRoot;
            return true;
        case HKEY_CURRENT_USER:
            ref->key = &kCurrentUser;
            return true;
        case HKEY_LOCAL_MACHINE:
            ref->key = &kLocalMachine;
            return true;
        case HKEY_USERS:
            ref->key = &kUsers;
            return true;
        default:
            ref->owner = scope.handles().find(handle);
            ref->key = ref->owner.get();
            return ref->key != nullptr;
    }
}

bool hive_of_root(HKEY root, HiveKind* hive) {
    switch (root) {
        case HKEY_CLASSES_ROOT:
        case HKEY_LOCAL_MACHINE:
            *hive = HiveKind::kMachine;
            return true;
        case HKEY_CURRENT_USER:
        case HKEY_USERS:
            *hive = HiveKind::kUser;
            return true;
        default:
            return false;
    }
}

std::string current_user_key_name() {
    // The user hive is the effective user's (hive_location.h), so its name is too.
    return std::to_string(geteuid());
}

bool rebase_below_users(KeyPath& path, const HiveKey** parent) {
    const std::string first = folded(path.names.front());
    if (first == kDefaultUserKeyName) {
        *parent = &kDefaultUser;
    } else if (first == current_user_key_name()) {
        *parent = &kCurrentUser;
    } else {
        return false;
    }
    path.folded.erase(0, path.names.size() > 1 ? first.size() + 1 : first.size());
    path.names.erase(path.names.begin());
    return true;
}

}  // namespace quorvel::service
