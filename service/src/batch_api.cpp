// QuorvelRegBeginBatch and QuorvelRegEndBatch: the service's one extension of the platform's
// functions, for callers that store many changes at once (a .reg file's import) and want them
// stored together or not at all, with one durable commit instead of one per call.
#include "api_entry.h"
#include "api_support.h"
#include "hive_connection.h"
#include "hive_key.h"
#include "quorvel_registry.h"
#include "session.h"

using namespace quorvel::service;

namespace {

// The calling thread's connection to the hive a predefined key stands for.
template <typename Work>
LONG on_hive_of(HKEY root, HiveUse use, Work&& work) {
    HiveKind hive = HiveKind::kUser;
    if (!hive_of_root(root, &hive)) return ERROR_INVALID_HANDLE;
    return run_hive_call(
        hive, use, [&](CallContext&, HiveConnection& connection) { return work(connection); });
}

}  // namespace

extern "C" {

// A batch writes, so its hive is made when nobody has written it yet; ending one only looks.
LONG QuorvelRegBeginBatch(HKEY root) {
    return on_hive_of(root, HiveUse::kWrite,
                      [](HiveConnection& connection) { return connection.begin_batch(); });
}

LONG QuorvelRegEndBatch(HKEY root, DWORD keep) {
    return on_hive_of(root, HiveUse::kRead, [keep](HiveConnection& connection) {
        return connection.end_batch(keep != 0);
    });
}

}  // extern "C"
