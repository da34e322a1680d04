// QuorvelRegQueryValueAt: RegOpenKeyExA (KEY_QUERY_VALUE), RegQueryValueExA and RegCloseKey in
// one call, the key found and read in one call scope with no handle made for it.
#include "api_entry.h"
#include "api_support.h"
#include "key_opening.h"
#include "key_path.h"
#include "quorvel_registry.h"
#include "read_index.h"
#include "session.h"

using namespace quorvel::service;

extern "C" {

LONG QuorvelRegQueryValueAt(HKEY key, LPCSTR sub_key, LPCSTR value_name, LPDWORD type, LPBYTE data,
                            LPDWORD data_size) {
    if (data != nullptr && data_size == nullptr) return ERROR_INVALID_PARAMETER;
    LONG answer = ERROR_SUCCESS;
    try {
        if (answer_from_read_index(key, sub_key, value_name, type, data, data_size, &answer)) {
            return answer;
        }
    } catch (...) {
        // Nothing the index could not answer is lost: SQLite answers it.
    }
    return run_key_call(key, [&](CallContext& call, const HiveKey& parent) {
        // RegOpenKeyExA gives a predefined key itself back for an empty path.
        if (is_predefined(key) && (sub_key == nullptr || sub_key[0] == '\0')) {
            return query_values_of(call, parent, value_name, type, data, data_size);
        }
        KeyPath path;
        LONG status = parse_key_path(sub_key, path);
        if (status != ERROR_SUCCESS) return status;
        return query_value_below(call, parent, path, value_name, type, data, data_size);
    });
}

}  // extern "C"
