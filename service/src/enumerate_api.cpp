// RegEnumKeyExA and RegEnumValueA over our hives.
//
// Entries come in the order of their folded names, as Wine lists them (the platform promises
// no order). A buffer too small for a name gives ERROR_MORE_DATA, copies nothing and leaves the
// name's size as it was (as Wine does); RegEnumValueA still reports the data's size then, and
// the value's type. Where Wine 8 departs from the platform's documentation, these follow the
// documentation:
// - A class buffer without its size is ERROR_INVALID_PARAMETER (Wine ignores the buffer).
// - A data buffer too small for the value, or a name buffer too small, leaves the data buffer
//   untouched (Wine copies the data when only the name does not fit).
// - A null name buffer or name size is ERROR_INVALID_PARAMETER (Wine writes through it and
//   crashes).
#include <cstring>
#include <string>

#include "access_rights.h"
#include "api_support.h"
#include "file_time.h"
#include "hive_connection.h"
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

// HKEY_USERS lists one key, the current user's hive.
LONG users_subkey_at(CallScope& scope, DWORD index, const SubkeyBuffers& out) {
    if (index > 0) return ERROR_NO_MORE_ITEMS;
    HiveConnection* connection = nullptr;
    LONG status = scope.session().connection(HiveKind::kUser, HiveUse::kRead, &connection);
    if (status != ERROR_SUCCESS) return status;
    HiveConnection::SubkeyEntry entry;
    status = connection->last_write_time(kCurrentUser.id, &entry.written);
    if (status != ERROR_SUCCESS) return status;
    const std::string name = current_user_key_name();
    entry.name = name;
    return deliver_subkey(entry, out);
}

}  // namespace

long long listing_steps(bool user_hive) {
    CallScope scope;
    HiveConnection* connection = nullptr;
    if (scope.session().connection(user_hive ? HiveKind::kUser : HiveKind::kMachine, HiveUse::kRead,
                                   &connection) != ERROR_SUCCESS) {
        return -1;
    }
    return connection->listing_steps();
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
    return guarded([&] {
        CallScope scope;
        KeyRef ref;
        if (!resolve_handle(scope, key, &ref)) return ERROR_INVALID_HANDLE;
        if ((ref.key->access & KEY_ENUMERATE_SUB_KEYS) == 0) return ERROR_ACCESS_DENIED;
        if (ref.key->hive == HiveKind::kUsers) return users_subkey_at(scope, index, out);
        KeyRow row;
        const LONG status = key_row(scope, *ref.key, false, &row);
        if (status != ERROR_SUCCESS) return status;
        return row.connection->subkey_at(
            row.id, ref.key->path, index, ref.key->listing.get(),
            [&](const HiveConnection::SubkeyEntry& entry) { return deliver_subkey(entry, out); });
    });
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR value_name, LPDWORD value_name_length,
                   LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD data_size) {
    if (reserved != nullptr || value_name == nullptr || value_name_length == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
    return guarded([&] {
        CallScope scope;
        KeyRef ref;
        if (!resolve_handle(scope, key, &ref)) return ERROR_INVALID_HANDLE;
        if (!may_query_values(ref.key->access)) return ERROR_ACCESS_DENIED;
        if (ref.key->hive == HiveKind::kUsers) return ERROR_NO_MORE_ITEMS;
        KeyRow row;
        const LONG status = key_row(scope, *ref.key, false, &row);
        if (status != ERROR_SUCCESS) return status;
        return row.connection->value_at(
            row.id, index, ref.key->listing.get(), [&](const HiveConnection::ValueEntry& entry) {
                const bool name_fits = fits(*value_name_length, entry.name.size());
                const bool data_fits = data == nullptr || *data_size >= entry.size;
                if (type != nullptr) *type = entry.type;
                if (data_size != nullptr) *data_size = static_cast<DWORD>(entry.size);
                if (!name_fits || !data_fits) return ERROR_MORE_DATA;
                copy_name(entry.name, value_name, value_name_length);
                if (data != nullptr && entry.size > 0) std::memcpy(data, entry.data, entry.size);
                return ERROR_SUCCESS;
            });
    });
}

}  // extern "C"
