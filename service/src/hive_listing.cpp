// Listing a key's subkeys and values, one entry a call, as the platform's enumeration does.
#include <algorithm>
#include <string>

#include "hive_connection.h"
#include "hive_statements.h"

namespace quorvel::service {
namespace {

// The later of a key's own write time and its values'; either may be unknown (NULL).
std::int64_t later_write(sqlite3_stmt* statement, int own, int values) {
    return std::max(sqlite3_column_int64(statement, own), sqlite3_column_int64(statement, values));
}

}  // namespace

LONG HiveConnection::subkey_at(std::int64_t key, DWORD index,
                               const std::function<LONG(const SubkeyEntry&)>& take) {
    StatementUse use(subkey_at_.get());
    sqlite3_bind_int64(use.get(), 1, key);
    sqlite3_bind_int64(use.get(), 2, index);
    const int result = sqlite3_step(use.get());
    if (result == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (result != SQLITE_ROW) return fail(result);
    if (sqlite3_column_type(use.get(), 0) == SQLITE_NULL) return ERROR_NO_MORE_ITEMS;

    SubkeyEntry entry;
    const auto* name = static_cast<const char*>(sqlite3_column_blob(use.get(), 0));
    const int name_length = sqlite3_column_bytes(use.get(), 0);
    if (name == nullptr || name_length <= 0) return ERROR_BADDB;
    entry.name = std::string_view(name, static_cast<std::size_t>(name_length));
    if (sqlite3_column_type(use.get(), 1) != SQLITE_NULL) {
        entry.key_class = static_cast<const char*>(sqlite3_column_blob(use.get(), 1));
        entry.class_length = static_cast<std::size_t>(sqlite3_column_bytes(use.get(), 1));
        if (entry.key_class == nullptr) entry.key_class = kEmptyBlob;
    }
    entry.written = later_write(use.get(), 2, 3);
    return take(entry);
}

LONG HiveConnection::value_at(std::int64_t key, DWORD index,
                              const std::function<LONG(const ValueEntry&)>& take) {
    StatementUse use(value_at_.get());
    sqlite3_bind_int64(use.get(), 1, key);
    sqlite3_bind_int64(use.get(), 2, index);
    const int result = sqlite3_step(use.get());
    if (result == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (result != SQLITE_ROW) return fail(result);
    if (sqlite3_column_type(use.get(), 1) == SQLITE_NULL) return ERROR_NO_MORE_ITEMS;

    ValueEntry entry;
    const auto* name = static_cast<const char*>(sqlite3_column_blob(use.get(), 1));
    const int name_length = sqlite3_column_bytes(use.get(), 1);
    if (name_length < 0 || (name == nullptr && name_length > 0)) return ERROR_NOT_ENOUGH_MEMORY;
    // Copied: putting the value's parts together moves the statement on.
    const std::string kept_name(name ? name : kEmptyBlob, static_cast<std::size_t>(name_length));
    entry.name = kept_name;
    entry.type = static_cast<DWORD>(sqlite3_column_int64(use.get(), 2));
    const void* data = nullptr;
    const LONG status = gather_value(use.get(), 3, 4, &data, &entry.size);
    if (status != ERROR_SUCCESS) return status;
    entry.data = static_cast<const BYTE*>(data);
    return take(entry);
}

LONG HiveConnection::last_write_time(std::int64_t key, std::int64_t* written) {
    StatementUse use(key_written_.get());
    sqlite3_bind_int64(use.get(), 1, key);
    const int result = sqlite3_step(use.get());
    if (result == SQLITE_DONE) return ERROR_KEY_DELETED;
    if (result != SQLITE_ROW) return fail(result);
    *written = later_write(use.get(), 0, 1);
    return ERROR_SUCCESS;
}

}  // namespace quorvel::service
