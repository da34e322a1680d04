// Reads by path answered from the hive's read index (read_index.h) where it can answer: the
// current user's hive, and the machine hive for a process that reads it live. Anything else
// (HKEY_CLASSES_ROOT's merged view, HKEY_USERS, an open handle, a batch open on the thread, a
// path the index does not hold) goes the way every other call goes.
#include <unistd.h>

#include <cstring>
#include <string>

#include "hive_identity.h"
#include "hive_location.h"
#include "key_path.h"
#include "read_index.h"

namespace quorvel::service {
namespace {

// Each thread maps the index itself, so that no other thread can unmap it under a search.
struct MappedIndex {
    ReadIndexReader reader;
    std::uint64_t epoch = ~std::uint64_t{0};
    std::int64_t next_look_ms = 0;
    // Where the hive and its index were found for this epoch, and what was there then.
    std::string hive_file;
    std::string index_file;
    FileIdentity hive;
    FileIdentity index;
};
thread_local MappedIndex mapped_indexes[2];  // the user's hive, the machine's

void map_again(MappedIndex& mapped) {
    mapped.reader.unmap();
    mapped.hive = identity_at(mapped.hive_file);
    mapped.index = identity_at(mapped.index_file);
    // A hive that anyone else may write takes commits its owner's index never hears of.
    if (mapped.index.exists && written_by_us_alone(mapped.hive_file)) {
        mapped.reader.map(mapped.index_file, mapped.hive);
    }
}

// The thread's mapping of the hive's index. The hive and the index are located once per
// service epoch (as a connection is opened once); the mapping is made again when a writer has
// put a new index in its place, and, as often as a reader looks whether its hive was replaced
// at its path (hive_identity.h), when the file at the hive's path or the index's is another
// (the index removed with its folder, say, whose writers then keep none) or when someone other
// than its owner may now write the hive.
const ReadIndexReader* index_of(HiveKind hive) {
    MappedIndex& mapped = mapped_indexes[hive == HiveKind::kMachine ? 1 : 0];
    const std::uint64_t epoch = read_index_epoch.load(std::memory_order_acquire);
    const std::int64_t now = monotonic_ms();
    if (mapped.epoch != epoch) {
        mapped.epoch = epoch;
        mapped.next_look_ms = now + kHiveIdentityCheckInterval.count();
        mapped.reader.unmap();
        mapped.hive_file.clear();
        mapped.index_file.clear();
        HiveLocation location;
        if (locate_hive(hive, &location) != ERROR_SUCCESS) return nullptr;
        mapped.index_file = read_index_path(location.file, hive == HiveKind::kMachine);
        if (mapped.index_file.empty()) return nullptr;
        mapped.hive_file = location.file;
        map_again(mapped);
    } else if (mapped.index_file.empty()) {
        return nullptr;
    } else if (mapped.reader.retired()) {
        map_again(mapped);
    } else if (now >= mapped.next_look_ms) {
        mapped.next_look_ms = now + kHiveIdentityCheckInterval.count();
        if (identity_at(mapped.hive_file) != mapped.hive ||
            identity_at(mapped.index_file) != mapped.index || !mapped.reader.mapped() ||
            !written_by_us_alone(mapped.hive_file)) {
            map_again(mapped);
        }
    }
    return mapped.reader.mapped() ? &mapped.reader : nullptr;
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
    // Kept from read to read: a warm read allocates nothing.
    thread_local KeyPath path;
    thread_local std::string name;
    if (parse_key_path(sub_key, path) != ERROR_SUCCESS || path.names.size() > kMaxKeyDepth) {
        return false;
    }
    name.clear();
    append_folded(name, value_name ? std::string_view(value_name) : std::string_view());
    BYTE found[kMaxIndexedValueBytes];
    DWORD found_type = 0;
    std::uint32_t found_size = 0;
    // Below the hive's root, the folded path is the key's whole path.
    if (index->find(path.folded, name, &found_type, found, &found_size) !=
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
