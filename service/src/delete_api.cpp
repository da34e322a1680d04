// RegDeleteValueA and RegDeleteKeyA over our hives.
//
// As the platform documents: deleting a value needs KEY_SET_VALUE on the handle; deleting a
// key does not depend on the handle's rights (the key itself is what is deleted, and the
// right to delete follows the hive file's permissions, as every write does); a key with
// subkeys is refused with ERROR_ACCESS_DENIED; a null subkey name is ERROR_INVALID_PARAMETER.
// A handle open on a removed key gives ERROR_KEY_DELETED to every later call but RegCloseKey.
// Observed under Wine and kept, where the documentation is silent: an empty subkey name
// deletes the key the handle itself names, and is ERROR_ACCESS_DENIED for a predefined key;
// a value name past the documented limit names no value (ERROR_FILE_NOT_FOUND). Where Wine 8
// departs from the documentation, these follow it: a key name of more than 255 characters is
// ERROR_INVALID_PARAMETER, as RegOpenKeyExA has it (Wine looks and finds nothing), and the keys
// directly below HKEY_LOCAL_MACHINE and the one HKEY_CLASSES_ROOT stands for are never removed
// (nothing can be made there again).
#include <string>
#include <string_view>

#include "access_rights.h"
#include "api_entry.h"
#include "api_support.h"
#include "classes_view.h"
#include "hive_connection.h"
#include "hive_schema.h"
#include "key_path.h"
#include "quorvel_registry.h"
#include "session.h"

using namespace quorvel::service;

extern "C" {

LONG RegDeleteValueA(HKEY key, LPCSTR value_name) {
    // HKEY_USERS itself holds no values: none to delete.
    return run_values_call(key, ValueUse::kWrite, ERROR_FILE_NOT_FOUND,
                           [&](CallContext&, const HiveKey&, const KeyRow& row) {
                               // A null name is the default value, as the empty name is.
                               const std::string name =
                                   folded(value_name ? std::string_view(value_name) : "");
                               return row.connection->delete_value(row.id, row.path, name);
                           });
}

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
    if (sub_key == nullptr) return ERROR_INVALID_PARAMETER;
    return run_key_call(key, [&](CallContext& call, const HiveKey& named) {
        KeyPath path;
        const LONG parsed = parse_key_path(sub_key, path);
        if (parsed != ERROR_SUCCESS) return parsed;
        if (path.names.empty() && is_predefined(key)) return ERROR_ACCESS_DENIED;

        const HiveKey* parent = &named;
        HiveKey target;
        if (parent->hive == HiveKind::kClasses) {
            // The view's key goes from the hive that shows it: the user's classes first. A
            // machine's key of the same name shows through again afterwards.
            const HiveKey view_key{HiveKind::kClasses, kUnresolvedKey,
                                   join_folded(parent->path, path.folded), parent->depth,
                                   parent->access};
            const LONG found = classes_target(call.scope(), view_key, &target);
            if (found != ERROR_SUCCESS) return found;
            target.id = kUnresolvedKey;
            HiveConnection* connection = nullptr;
            const LONG status = call.connection(target.hive, HiveUse::kWrite, &connection);
            if (status != ERROR_SUCCESS) return status;
            const bool machine = target.hive == HiveKind::kMachine;
            return connection->delete_key(target, target.path, machine, kClassesRootPath);
        }
        if (parent->hive == HiveKind::kUsers) {
            // HKEY_USERS and the users' hives in it are not keys one can delete.
            if (path.names.empty()) return ERROR_ACCESS_DENIED;
            if (!rebase_below_users(path, &parent)) return ERROR_FILE_NOT_FOUND;
            if (path.names.empty()) return ERROR_ACCESS_DENIED;
        }
        HiveConnection* connection = nullptr;
        const LONG status = call.connection(parent->hive, HiveUse::kWrite, &connection);
        if (status != ERROR_SUCCESS) return status;
        if (!connection->holds(*parent)) return ERROR_KEY_DELETED;
        const bool machine = parent->hive == HiveKind::kMachine;
        return connection->delete_key(*parent, join_folded(parent->path, path.folded), machine,
                                      machine ? kClassesRootPath : "");
    });
}

}  // extern "C"
