// Opening, creating and closing keys and reading and writing values: the platform's registry
// functions over our hives.
//
// As documented (and as Wine does): RegOpenKeyExA with an empty or null path on a predefined
// key gives back that predefined key itself, on any other key a new handle to the same key.
// Where Wine 8 departs from the platform's documentation, these follow the documentation:
// - RegCreateKeyExA with an empty path reports REG_OPENED_EXISTING_KEY (Wine reports
//   REG_CREATED_NEW_KEY for a key that already existed).
// - No key is created directly below HKEY_LOCAL_MACHINE or HKEY_USERS (Wine creates one).
// - Key names are at most 255 characters (Wine takes 256) and one call creates at most 32
//   levels (Wine creates any number).
// - RegSetValueExA's reserved argument and RegOpenKeyExA's options must be as documented
//   (Wine ignores both).
// - A null result pointer is ERROR_INVALID_PARAMETER (Wine writes through it and crashes).
// Observed under Wine and kept: a leading backslash is ERROR_BAD_PATHNAME; doubled and
// trailing backslashes are skipped; a null buffer pointer with a non-zero size is
// ERROR_NOACCESS; a too-small buffer is left untouched.
#include <string>
#include <string_view>

#include "access_rights.h"
#include "api_entry.h"
#include "api_support.h"
#include "classes_view.h"
#include "hive_identity.h"
#include "hive_key.h"
#include "key_opening.h"
#include "key_path.h"
#include "quorvel_registry.h"
#include "session.h"

namespace quorvel::service {
namespace {

// open_below for a key of the classes view: the handle names the view's key, whichever hive
// has it. Opening asks whether either has it; a new key goes where classes_creation_parent
// says.
LONG open_below_classes(CallScope& scope, const HiveKey& parent, const KeyPath& path,
                        REGSAM desired, bool create, const char* key_class, HiveKey* result,
                        bool* created_key) {
    const std::uint32_t depth = parent.depth + static_cast<std::uint32_t>(path.names.size());
    if (depth > kMaxKeyDepth) return create ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;
    HiveKey opened{HiveKind::kClasses, kUnresolvedKey, join_folded(parent.path, path.folded), depth,
                   desired};
    HiveKey target;
    LONG status = classes_target(scope, opened, &target);
    bool created = false;
    if (status == ERROR_FILE_NOT_FOUND && create) {
        HiveKey below;
        std::size_t covered = 0;
        status = classes_creation_parent(scope, parent, path.names, &below, &covered);
        if (status != ERROR_SUCCESS) return status;
        KeyPath rest;
        for (std::size_t i = covered; i < path.names.size(); ++i) {
            if (!rest.names.empty()) rest.folded.push_back(kSeparator);
            append_folded(rest.folded, path.names[i]);
            rest.names.push_back(path.names[i]);
        }
        HiveConnection* connection = nullptr;
        status = scope.session().connection(below.hive, HiveUse::kWrite, &connection);
        if (status != ERROR_SUCCESS) return status;
        HiveConnection::CreatedKey made;
        status = connection->create_keys(below, rest, key_class, false, &made);
        if (status != ERROR_SUCCESS) return status;
        created = made.created;
        target = HiveKey{below.hive, made.id, classes_path(opened.path), depth, desired};
    }
    if (status != ERROR_SUCCESS) return status;
    const bool may_write = create || asks_to_write(granted_access(desired, true));
    HiveConnection* connection = nullptr;
    status = scope.session().connection(target.hive, may_write ? HiveUse::kWrite : HiveUse::kRead,
                                        &connection);
    if (status != ERROR_SUCCESS) return status;
    opened.access = granted_access(desired, connection->writable());
    if (asks_to_write(opened.access) && !connection->writable()) return ERROR_ACCESS_DENIED;
    *result = std::move(opened);
    *created_key = created;
    return ERROR_SUCCESS;
}

}  // namespace

LONG open_below(CallScope& scope, const HiveKey& start, KeyPath& path, REGSAM desired, bool create,
                const char* key_class, HiveKey* result, bool* created_key) {
    *created_key = false;
    const HiveKey* parent = &start;
    if (parent->hive == HiveKind::kClasses) {
        return open_below_classes(scope, start, path, desired, create, key_class, result,
                                  created_key);
    }
    if (parent->hive == HiveKind::kUsers) {
        if (path.names.empty()) {
            *result =
                HiveKey{HiveKind::kUsers, kUnresolvedKey, "", 0, granted_access(desired, false)};
            return ERROR_SUCCESS;
        }
        // Nothing can be created directly below HKEY_USERS: its keys are users' hives.
        if (!rebase_below_users(path, &parent)) {
            return create ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
        }
    }
    const std::uint32_t depth = parent->depth + static_cast<std::uint32_t>(path.names.size());
    if (depth > kMaxKeyDepth) return create ? ERROR_INVALID_PARAMETER : ERROR_FILE_NOT_FOUND;

    // Only a call that may change the hive makes it when nobody has written it yet: a read of
    // a hive that does not exist finds the empty hive and leaves nothing behind.
    const bool may_write = create || asks_to_write(granted_access(desired, true));
    HiveConnection* connection = nullptr;
    LONG status = scope.session().connection(
        parent->hive, may_write ? HiveUse::kWrite : HiveUse::kRead, &connection);
    if (status != ERROR_SUCCESS) return status;
    const REGSAM access = granted_access(desired, connection->writable());
    // Rights are granted by the hive's file permissions, as the platform grants them by the
    // key's security descriptor: asking to write a hive this process cannot write is denied.
    if (asks_to_write(access) && !connection->writable()) return ERROR_ACCESS_DENIED;
    if (!connection->holds(*parent)) return ERROR_KEY_DELETED;
    // A key opened through create is about to be written: a handle to it from a hive that has
    // just been replaced would fail the write that follows.
    if (create && connection->replaced(true)) return kHiveReplaced;

    HiveKey opened{parent->hive, kUnresolvedKey, join_folded(parent->path, path.folded),
                   depth,        access,         connection->generation()};
    bool created = false;
    if (!create || path.names.empty()) {
        status = connection->find_from(*parent, opened.path, &opened.id);
    } else {
        // Creating below a handle opened for reading is allowed: the platform checks key
        // creation against the key's security, not the handle's access.
        HiveConnection::CreatedKey made;
        status = connection->create_keys(*parent, path, key_class,
                                         parent->hive == HiveKind::kMachine, &made);
        opened.id = made.id;
        created = made.created;
    }
    if (status != ERROR_SUCCESS) return status;
    connection->note_batch_key(&opened);
    *result = std::move(opened);
    *created_key = created;
    return ERROR_SUCCESS;
}

LONG query_values_of(CallContext& call, const HiveKey& key, LPCSTR value_name, LPDWORD type,
                     LPBYTE data, LPDWORD data_size) {
    if (!may_query_values(key.access)) return ERROR_ACCESS_DENIED;
    if (key.hive == HiveKind::kUsers) return ERROR_FILE_NOT_FOUND;
    KeyRow row;
    const LONG status = call.key_row(key, false, &row);
    if (status != ERROR_SUCCESS) return status;
    const std::string name = folded(value_name ? std::string_view(value_name) : "");
    return row.connection->read_value(row.id, name, type, data, data_size);
}

namespace {

// What RegOpenKeyExA and RegCreateKeyExA share once their own arguments are checked.
LONG open_path(HKEY key, LPCSTR sub_key, REGSAM desired, bool create, LPSTR key_class, PHKEY result,
               LPDWORD disposition) {
    return run_key_call(key, [&](CallContext& call, const HiveKey& parent) {
        KeyPath path;
        const LONG parsed = parse_key_path(sub_key, path);
        if (parsed != ERROR_SUCCESS) return parsed;
        HiveKey opened;
        bool created = false;
        const LONG status =
            open_below(call.scope(), parent, path, desired, create, key_class, &opened, &created);
        if (status != ERROR_SUCCESS) return status;
        const LONG handed =
            call.handles().insert(std::make_shared<const HiveKey>(std::move(opened)), result);
        if (handed == ERROR_SUCCESS && disposition) {
            *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
        }
        return handed;
    });
}

}  // namespace
}  // namespace quorvel::service

using namespace quorvel::service;

extern "C" {

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM desired, PHKEY result) {
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = 0;
    if ((options & ~REG_OPTION_OPEN_LINK) != 0) return ERROR_INVALID_PARAMETER;
    if (is_predefined(key) && (sub_key == nullptr || sub_key[0] == '\0')) {
        *result = key;
        return ERROR_SUCCESS;
    }
    return open_path(key, sub_key, desired, false, nullptr, result, nullptr);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPSTR key_class, DWORD options,
                     REGSAM desired, LPSECURITY_ATTRIBUTES security, PHKEY result,
                     LPDWORD disposition) {
    (void)security;  // access follows the hive files' permissions
    if (result == nullptr) return ERROR_INVALID_PARAMETER;
    *result = 0;
    // Only non-volatile keys are kept here.
    if (reserved != 0 || options != REG_OPTION_NON_VOLATILE) return ERROR_INVALID_PARAMETER;
    return open_path(key, sub_key, desired, true, key_class, result, disposition);
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD data_size) {
    if (reserved != nullptr) return ERROR_INVALID_PARAMETER;
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
    return run_values_call(
        key, ValueUse::kRead, ERROR_FILE_NOT_FOUND,
        [&](CallContext&, const HiveKey&, const KeyRow& row) {
            const std::string name = folded(value_name ? std::string_view(value_name) : "");
            return row.connection->read_value(row.id, name, type, data, data_size);
        });
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size) {
    if (reserved != 0) return ERROR_INVALID_PARAMETER;
    if (data == nullptr && data_size != 0) return ERROR_NOACCESS;
    const std::string_view name = value_name ? std::string_view(value_name) : std::string_view();
    if (name.size() > kMaxValueNameChars && character_count(name) > kMaxValueNameChars) {
        return ERROR_INVALID_PARAMETER;
    }
    return run_values_call(key, ValueUse::kWrite, ERROR_ACCESS_DENIED,
                           [&](CallContext&, const HiveKey&, const KeyRow& row) {
                               return row.connection->write_value(row.id, row.path, name, type,
                                                                  data, data_size);
                           });
}

LONG RegCloseKey(HKEY key) {
    if (is_predefined(key)) return ERROR_SUCCESS;
    return run_call([&](CallContext& call) {
        return call.handles().erase(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}

}  // extern "C"
