// Reads by path answered from the hive's read index (read_index.h) where it can answer: the
// current user's hive, and the machine hive for a process that reads it live. Anything else
// (HKEY_CLASSES_ROOT's merged view, HKEY_USERS, an open handle, a batch open on the thread, a
// path the index does not hold) goes the way every other call goes.
#include <unistd.h>

#include <cstring>

#include "hive_identity.h"
#include "hive_location.h"
#include "key_path.h"
#include "read_index.h"

namespace quorvel::service {
namespace {

// Each thread maps the index itself, so that no other thread can unmap it under a search.
struct MappedIndex {
    ReadIndexReader reader;
    std::int64_t next_look_ms = 0;
    std::uint64_t epoch = ~std::uint64_t{0};
};
thread_local MappedIndex mapped_indexes[2];  // the user's hive, the machine's

// The thread's mapping of the hive's index, looked for again when the service was reset, when
// a writer has put a new file in place, and otherwise as often as a reader looks whether its
// hive was replaced at its path (hive_identity.h).
const ReadIndexReader* index_of(HiveKind hive) {
    MappedIndex& mapped = mapped_indexes[hive == HiveKind::kMachine ? 1 : 0];
    const std::uint64_t epoch = read_index_epoch.load(std::memory_order_acquire);
    const std::int64_t now = monotonic_ms();
    if (mapped.epoch == epoch && now < mapped.next_look_ms && !mapped.reader.retired()) {
        return mapped.reader.mapped() ? &mapped.reader : nullptr;
    }
    mapped.epoch = epoch;
    mapped.next_look_ms = now + kHiveIdentityCheckInterval.count();
    mapped.reader.unmap();
    HiveLocation location;
    if (locate_hive(hive, &location) != ERROR_SUCCESS) return nullptr;
    const std::string path = read_index_path(location.file, hive == HiveKind::kMachine);
    if (path.empty() || !mapped.reader.map(path, identity_at(location.file))) return nullptr;
    return &mapped.reader;
}

}  // namespace

bool answer_from_read_index(HKEY root, LPCSTR sub_key, LPCSTR value_name, LPDWORD type, LPBYTE data,
                            LPDWORD data_size, LONG* status) {
    HiveKind hive;
    if (root == HKEY_CURRENT_USER) {
        hive = HiveKind::kUser;
    } else if (root == HKEY_LOCAL_MACHINE) {
        hive = HiveKind::kMachine;
    } else {
        return false;
    }
    if (batches_on_thread[hive_file_slot(hive)] != 0) return false;
    const ReadIndexReader* index = index_of(hive);
    if (index == nullptr) return false;
    KeyPath path;
    if (parse_key_path(sub_key, path) != ERROR_SUCCESS || path.names.size() > kMaxKeyDepth) {
        return false;
    }
    const std::string name = folded(value_name ? std::string_view(value_name) : "");
    BYTE found[kMaxIndexedValueBytes];
    DWORD found_type = 0;
    std::uint32_t found_size = 0;
    if (index->find(join_folded("", path.folded), name, &found_type, found, &found_size) !=
        ReadIndexReader::Found::kValue) {
        return false;
    }
    // RegQueryValueExA's contract, as HiveConnection::read_value delivers it.
    if (type != nullptr) *type = found_type;
    if (data == nullptr) {
        if (data_size != nullptr) *data_size = found_size;
        *status = ERROR_SUCCESS;
        return true;
    }
    const DWORD capacity = *data_size;
    *data_size = found_size;
    if (capacity < found_size) {
        *status = ERROR_MORE_DATA;
        return true;
    }
    if (found_size > 0) std::memcpy(data, found, found_size);
    *status = ERROR_SUCCESS;
    return true;
}

}  // namespace quorvel::service
