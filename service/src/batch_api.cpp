// QuorvelRegBeginBatch and QuorvelRegEndBatch: the service's one extension of the platform's
// functions, for callers that store many changes at once (a .reg file's import) and want them
// stored together or not at all, with one durable commit instead of one per call.
#include "api_support.h"
#include "hive_connection.h"
#include "open_key.h"
#include "quorvel_registry.h"
#include "session.h"

using namespace quorvel::service;

namespace {

// The hive a predefined key stands for; false for any other handle.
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

}  // namespace

extern "C" {

LONG QuorvelRegBeginBatch(HKEY root) {
    return guarded([&] {
        HiveKind hive = HiveKind::kUser;
        if (!hive_of_root(root, &hive)) return ERROR_INVALID_HANDLE;
        CallScope scope;
        HiveConnection* connection = nullptr;
        const LONG status = scope.session().connection(hive, HiveUse::kWrite, &connection);
        if (status != ERROR_SUCCESS) return status;
        return connection->begin_batch();
    });
}

LONG QuorvelRegEndBatch(HKEY root, DWORD keep) {
    return guarded([&] {
        HiveKind hive = HiveKind::kUser;
        if (!hive_of_root(root, &hive)) return ERROR_INVALID_HANDLE;
        CallScope scope;
        HiveConnection* connection = nullptr;
        const LONG status = scope.session().connection(hive, HiveUse::kRead, &connection);
        if (status != ERROR_SUCCESS) return status;
        return connection->end_batch(keep != 0);
    });
}

}  // extern "C"
