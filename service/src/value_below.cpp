// RegOpenKeyExA (KEY_QUERY_VALUE), RegQueryValueExA and RegCloseKey as one read: where the key
// is in one hive, the key and the value are found by one statement, in one snapshot
// (HiveConnection::read_value_at); a key of the classes view, which may be in either hive, is
// opened and read as the two calls would.
#include "access_rights.h"
#include "api_support.h"
#include "hive_connection.h"
#include "key_opening.h"

namespace quorvel::service {

LONG query_value_below(CallContext& call, const HiveKey& start, KeyPath& path, LPCSTR value_name,
                       LPDWORD type, LPBYTE data, LPDWORD data_size) {
    const HiveKey* parent = &start;
    // HKEY_USERS itself holds no values; its keys are users' hives.
    const bool below_users = parent->hive == HiveKind::kUsers && !path.names.empty();
    if (below_users && !rebase_below_users(path, &parent)) return ERROR_FILE_NOT_FOUND;
    if (parent->hive == HiveKind::kClasses || parent->hive == HiveKind::kUsers) {
        HiveKey opened;
        bool created = false;
        const LONG status = open_below(call.scope(), start, path, KEY_QUERY_VALUE, false, nullptr,
                                       &opened, &created);
        if (status != ERROR_SUCCESS) return status;
        return query_values_of(call, opened, value_name, type, data, data_size);
    }
    // The checks open_below makes before it finds the key, in its order.
    const std::uint32_t depth = parent->depth + static_cast<std::uint32_t>(path.names.size());
    if (depth > kMaxKeyDepth) return ERROR_FILE_NOT_FOUND;
    HiveConnection* connection = nullptr;
    const LONG status =
        call.scope().session().connection(parent->hive, HiveUse::kRead, &connection);
    if (status != ERROR_SUCCESS) return status;
    if (!may_query_values(granted_access(KEY_QUERY_VALUE, connection->writable()))) {
        return ERROR_ACCESS_DENIED;
    }
    if (!connection->holds(*parent)) return ERROR_KEY_DELETED;
    const std::string name = folded(value_name ? std::string_view(value_name) : "");
    return connection->read_value_at(*parent, join_folded(parent->path, path.folded), name, type,
                                     data, data_size);
}

}  // namespace quorvel::service
