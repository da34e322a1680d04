#include "api_support.h"

#include <unistd.h>

#include "hive_schema.h"

namespace quorvel::service {

const OpenKey kClassesRoot{HiveKind::kMachine, kUnresolvedKey, kClassesRootPath, kClassesRootDepth,
                           KEY_ALL_ACCESS};
const OpenKey kCurrentUser{HiveKind::kUser, kRootKeyId, "", 0, KEY_ALL_ACCESS};
const OpenKey kLocalMachine{HiveKind::kMachine, kRootKeyId, "", 0, KEY_ALL_ACCESS};
const OpenKey kUsers{HiveKind::kUsers, kUnresolvedKey, "", 0, KEY_ALL_ACCESS};

LONG key_row(CallScope& scope, const OpenKey& key, bool for_writing, KeyRow* row) {
    const LONG status = scope.session().connection(
        key.hive, for_writing ? HiveUse::kWrite : HiveUse::kRead, &row->connection);
    if (status != ERROR_SUCCESS) return status;
    if (for_writing && !row->connection->writable()) return ERROR_ACCESS_DENIED;
    if (!row->connection->holds(key)) return ERROR_KEY_DELETED;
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

std::string current_user_key_name() {
    // The user hive is the effective user's (hive_location.h), so its name is too.
    return std::to_string(geteuid());
}

bool rebase_below_users(KeyPath& path, const OpenKey** parent) {
    if (folded(path.names.front()) != current_user_key_name()) return false;
    const std::size_t first = path.names.front().size();
    path.folded.erase(0, path.names.size() > 1 ? first + 1 : first);
    path.names.erase(path.names.begin());
    *parent = &kCurrentUser;
    return true;
}

}  // namespace quorvel::service
