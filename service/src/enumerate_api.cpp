// RegEnumKeyExA and RegEnumValueA over our hives.
//
// Entries come in the order of their folded (upper-cased) names, as the platform compares
// names; it promises no order, and Wine lists by lower-cased name, so only names with one of
// [\]^_` come elsewhere there. A buffer too small for a name gives ERROR_MORE_DATA, copies nothing
// and leaves the name's size as it was (as Wine does); RegEnumValueA still reports the data's size
// then, and the value's type. Where Wine 8 departs from the platform's documentation, these follow
// the documentation:
// - A class buffer without its size is ERROR_INVALID_PARAMETER (Wine ignores the buffer).
// - A data buffer too small for the value, or a name buffer too small, leaves the data buffer
//   untouched (Wine copies the data when only the name does not fit).
// - A null name buffer or name size is ERROR_INVALID_PARAMETER (Wine writes through it and
//   crashes).
#include <cstring>
#include <string>

#include "access_rights.h"
#include "api_entry.h"
#include "api_support.h"
#include "classes_view.h"
#include "file_time.h"
#include "hive_connection.h"
#include "hive_schema.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "session.h"

namespace quorvel::service {
namespace {

// Whether a buffer of `capacity` characters, terminator included, holds `length` characters.
bool fits(DWORD capacity, std::size_t length) {
    return length < capacity;
}

void copy_name(std::string_view name, char* buffer, DWORD* length) {
    if (!name.empty()) std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *length = static_cast<DWORD>(name.size());
}

struct SubkeyBuffers {
    char* name;
    DWORD* name_length;
    char* key_class;
    DWORD* class_length;
    FILETIME* written;
};

LONG deliver_subkey(const HiveConnection::SubkeyEntry& entry, const SubkeyBuffers& out) {
    if (!fits(*out.name_length, entry.name.size())) return ERROR_MORE_DATA;
    if (out.key_class != nullptr && !fits(*out.class_length, entry.class_length)) {
        return ERROR_MORE_DATA;
    }
    copy_name(entry.name, out.name, out.name_length);
    const std::string_view key_class(entry.key_class ? entry.key_class : "", entry.class_length);
    if (out.key_class != nullptr) {
        copy_name(key_class, out.key_class, out.class_length);
    } else if (out.class_length != nullptr) {
        // Without a buffer the size alone is asked for, as Wine answers.
        *out.class_length = static_cast<DWORD>(key_class.size());
    }
    if (out.written != nullptr) *out.written = split_file_time(entry.written);
    return ERROR_SUCCESS;
}

// HKEY_USERS lists two keys, by folded name: .DEFAULT and the current user's hive.
LONG users_subkey_at(CallScope& scope, DWORD index, const SubkeyBuffers& out) {
    if (index > 1) return ERROR_NO_MORE_ITEMS;
    const bool default_user = index == 0;
    HiveConnection* connection = nullptr;
    LONG status = scope.session().connection(
        default_user ? HiveKind::kDefaultUser : HiveKind::kUser, HiveUse::kRead, &connection);
    HiveConnection::SubkeyEntry entry;
    if (status == ERROR_SUCCESS) status = connection->last_write_time(kRootKeyId, &entry.written);
    // A machine without its default-user hive yet (only root may make it) still lists the key.
    if (status != ERROR_SUCCESS && !default_user) return status;
    if (status != ERROR_SUCCESS) entry.written = 0;
    const std::string name = default_user ? kDefaultUserKeyName : current_user_key_name();
    entry.name = name;
    return deliver_subkey(entry, out);
}

// A key of the classes view lists the user's subkeys, then the machine's that the user's
// classes do not have. Counted from the first each call: classes keys hold few subkeys here.
LONG classes_subkey_at(CallScope& scope, const HiveKey& view_key, DWORD index,
                       const SubkeyBuffers& out) {
    const std::string full = classes_path(view_key.path);
    HiveConnection* user = nullptr;
    LONG status = classes_connection(scope, HiveKind::kUser, &user);
    if (status != ERROR_SUCCESS) return status;
    DWORD seen = 0;
    bool any = false;
    for (const HiveKind hive : {HiveKind::kUser, HiveKind::kMachine}) {
        HiveConnection* connection = hive == HiveKind::kUser ? user : nullptr;
        if (hive == HiveKind::kMachine) {
            status = scope.session().connection(hive, HiveUse::kRead, &connection);
            if (status != ERROR_SUCCESS) return status;
        }
        if (connection == nullptr) continue;
        std::int64_t id = kUnresolvedKey;
        status = connection->find_key(full, &id);
        if (status == ERROR_FILE_NOT_FOUND) continue;
        if (status != ERROR_SUCCESS) return status;
        any = true;
        for (DWORD i = 0;; ++i) {
            ListingCursor counting;
            bool delivered = false;
            status = connection->subkey_at(
                id, full, i, counting, [&](const HiveConnection::SubkeyEntry& entry) {
                    if (hive == HiveKind::kMachine && user != nullptr) {
                        std::int64_t mine = kUnresolvedKey;
                        const LONG found =
                            user->find_key(join_folded(full, folded(entry.name)), &mine);
                        if (found == ERROR_SUCCESS) return ERROR_SUCCESS;  // the user's shown
                        if (found != ERROR_FILE_NOT_FOUND) return found;
                    }
                    if (seen++ != index) return ERROR_SUCCESS;
                    delivered = true;
                    return deliver_subkey(entry, out);
                });
            if (status == ERROR_NO_MORE_ITEMS) break;
            if (status != ERROR_SUCCESS || delivered) return status;
        }
    }
    return any ? ERROR_NO_MORE_ITEMS : ERROR_KEY_DELETED;
}

}  // namespace

long long listing_steps(bool user_hive) {
    long long steps = -1;
    // A hive that cannot be opened leaves steps at -1, which is the answer.
    (void)run_hive_call(user_hive ? HiveKind::kUser : HiveKind::kMachine, HiveUse::kRead,
                        [&](CallContext&, HiveConnection& connection) {
                            steps = connection.listing_steps();
                            return ERROR_SUCCESS;
                        });
    return steps;
}

}  // namespace quorvel::service

using namespace quorvel::service;

extern "C" {

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_length, LPDWORD reserved,
                   LPSTR key_class, LPDWORD class_length, PFILETIME last_write_time) {
    if (reserved != nullptr || name == nullptr || name_length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (key_class != nullptr && class_length == nullptr) return ERROR_INVALID_PARAMETER;
    const SubkeyBuffers out{name, name_length, key_class, class_length, last_write_time};
    return run_key_call(key, [&](CallContext& call, const HiveKey& parent) {
        if ((parent.access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
        if (parent.hive == HiveKind::kUsers) return users_subkey_at(call.scope(), index, out);
        if (parent.hive == HiveKind::kClasses) {
            return classes_subkey_at(call.scope(), parent, index, out);
        }
        KeyRow row;
        const LONG status = call.key_row(parent, false, &row);
        if (status != ERROR_SUCCESS) return status;
        return row.connection->subkey_at(
            row.id, parent.path, index, parent.listing.get(),
            [&](const HiveConnection::SubkeyEntry& entry) { return deliver_subkey(entry, out); });
    });
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_length,
                   LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (reserved != nullptr || value_name == nullptr || value_name_length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
    return run_values_call(
        key, ValueUse::kRead, ERROR_NO_MORE_ITEMS,
        [&](CallContext&, const HiveKey& parent, const KeyRow& row) {
            // A key of the classes view may stand for another hive's key from one call to the
            // next: its listing is not continued.
            ListingCursor uncontinued;
            ListingCursor& cursor =
                parent.hive == HiveKind::kClasses ? uncontinued : parent.listing.get();
            return row.connection->value_at(
                row.id, index, cursor, [&](const HiveConnection::ValueEntry& entry) {
                    const bool name_fits = fits(*value_name_length, entry.name.size());
                    const bool data_fits = data == nullptr || *data_size >= entry.size;
                    if (type != nullptr) *type = entry.type;
                    if (data_size != nullptr) *data_size = static_cast<DWORD>(entry.size);
                    if (!name_fits || !data_fits) return ERROR_MORE_DATA;
                    copy_name(entry.name, value_name, value_name_length);
                    if (data != nullptr && entry.size > 0)
                        std::memcpy(data, entry.data, entry.size);
                    return ERROR_SUCCESS;
                });
        });
}

}  // extern "C"
