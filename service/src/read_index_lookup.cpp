// Reads by path answered from the hive's read index (read_index.h) where it can answer: the
// current user's hive, and the machine hive for a process that reads it live. Anything else
// (HKEY_CLASSES_ROOT's merged view, HKEY_USERS, an open handle, a batch open on the thread, a
// path the index does not hold) goes the way every other call goes.
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "hive_identity.h"
#include "hive_location.h"
#include "key_path.h"
#include "read_index.h"
#include "session.h"

namespace quorvel::service {
namespace {

// One mapping of each hive's index for the whole process, whatever the number of threads: a
// thread holds a reference to the mapping it searches, so a mapping made anew by another
// thread is unmapped only once no thread searches the old one any more.
struct IndexMapping {
    ReadIndexReader reader;
};

// Where the hive and its index were found for a service epoch (as a connection is opened
// once), what was there then, and the mapping made of it. Changed only under mutex, by a
// thread inside the call gate, so that fork (which takes the gate whole) never copies it
// half changed or its mutex held.
struct SharedIndex {
    std::mutex mutex;
    std::shared_ptr<const IndexMapping> current;
    std::uint64_t epoch = ~std::uint64_t{0};
    std::string hive_file;
    std::string index_file;
    FileIdentity hive;
    FileIdentity index;
    // Bumped whenever current changes: a thread's reference is current while it matches.
    std::atomic<std::uint64_t> generation{0};
    std::atomic<std::uint64_t> epoch_seen{~std::uint64_t{0}};
    std::atomic<std::int64_t> next_look_ms{0};
    // The index's sequence when a look last found a writer changing it, and since when.
    std::uint64_t changing_sequence = 0;
    std::int64_t changing_since_ms = 0;
};
SharedIndex shared_indexes[2];  // the user's hive, the machine's

struct HeldIndex {
    std::shared_ptr<const IndexMapping> mapping;
    std::uint64_t generation = ~std::uint64_t{0};
};
thread_local HeldIndex held_indexes[2];

// Whether the index's stamp still describes the hive's files (looked at after the sequence
// was read). An index not yet trusted whose writer is changing it, or changed it meanwhile,
// or whose files a checkpoint is copying into, is looked at again at the next read: a
// commit's change lasts as long as its sync, and under steady commits a reader would else
// seldom look between two of them. (Those reads go to SQLite in any case.) A change that lasts
// longer than the interval (its writer died inside it) is looked at again only as often as
// anything else; so is an index trusted already, which stays trusted meanwhile.
void look_at_files(SharedIndex& shared, std::uint64_t sequence, const HiveFilesStamp& files,
                   std::int64_t now) {
    const ReadIndexReader& reader = shared.current->reader;
    if (reader.look_at_files(sequence, files) != ReadIndexReader::FilesLook::kChanging ||
        reader.trusted()) {
        return;
    }
    const std::uint64_t changing = reader.sequence();
    if (changing != shared.changing_sequence) {
        shared.changing_sequence = changing;
        shared.changing_since_ms = now;
    }
    if (now - shared.changing_since_ms < kHiveIdentityCheckInterval.count()) {
        shared.next_look_ms.store(now, std::memory_order_relaxed);
    }
}

void map_again(SharedIndex& shared, const HiveFilesNow& files, std::int64_t now) {
    auto mapping = std::make_shared<IndexMapping>();
    shared.hive = files.hive;
    shared.index = identity_at(shared.index_file);
    // A hive that anyone else may write takes commits its owner's index never hears of.
    if (shared.index.exists && files.written_by_us_alone &&
        mapping->reader.map(shared.index_file, shared.hive)) {
        const std::uint64_t sequence = mapping->reader.sequence();
        const HiveFilesStamp stamp = look_at_hive_files(shared.hive_file).stamp;
        shared.current = std::move(mapping);
        look_at_files(shared, sequence, stamp, now);
    } else {
        shared.current = std::move(mapping);
    }
    shared.generation.fetch_add(1, std::memory_order_release);
}

// Brings the process's mapping up to date: located again in a new service epoch, made again
// when a writer has put a new index in its place, and, as often as a reader looks whether its
// hive was replaced at its path (hive_identity.h), when the file at the hive's path or the
// index's is another (the index removed with its folder, say, whose writers then keep none) or
// when someone other than its owner may now write the hive; and at each of those looks,
// whether the hive's files are still as the index's stamp says.
void refresh(HiveKind hive, SharedIndex& shared, std::uint64_t epoch, std::int64_t now) {
    if (shared.epoch != epoch) {
        shared.epoch = epoch;
        shared.epoch_seen.store(epoch, std::memory_order_relaxed);
        shared.next_look_ms.store(now + kHiveIdentityCheckInterval.count(),
                                  std::memory_order_relaxed);
        shared.hive_file.clear();
        shared.index_file.clear();
        shared.current.reset();
        shared.generation.fetch_add(1, std::memory_order_release);
        HiveLocation location;
        if (locate_hive(hive, &location) != ERROR_SUCCESS) {
            shared.next_look_ms.store(INT64_MAX, std::memory_order_relaxed);
            return;
        }
        shared.index_file = read_index_path(location.file, hive == HiveKind::kMachine);
        if (shared.index_file.empty()) {
            shared.next_look_ms.store(INT64_MAX, std::memory_order_relaxed);
            return;
        }
        shared.hive_file = location.file;
        map_again(shared, look_at_hive_files(shared.hive_file), now);
    } else if (shared.index_file.empty()) {
        // No place for an index in this epoch: nothing to look at until the next.
        shared.next_look_ms.store(INT64_MAX, std::memory_order_relaxed);
        return;
    } else if (shared.current == nullptr || shared.current->reader.retired()) {
        map_again(shared, look_at_hive_files(shared.hive_file), now);
    } else if (now >= shared.next_look_ms.load(std::memory_order_relaxed)) {
        shared.next_look_ms.store(now + kHiveIdentityCheckInterval.count(),
                                  std::memory_order_relaxed);
        const std::uint64_t sequence = shared.current->reader.sequence();
        const HiveFilesNow files = look_at_hive_files(shared.hive_file);
        if (files.hive != shared.hive || identity_at(shared.index_file) != shared.index ||
            !shared.current->reader.mapped() || !files.written_by_us_alone) {
            map_again(shared, files, now);
        } else {
            look_at_files(shared, sequence, files.stamp, now);
        }
    }
}

const ReadIndexReader* index_of(HiveKind hive) {
    const int slot = hive == HiveKind::kMachine ? 1 : 0;
    SharedIndex& shared = shared_indexes[slot];
    HeldIndex& held = held_indexes[slot];
    const std::uint64_t epoch = read_index_epoch.load(std::memory_order_acquire);
    const std::int64_t now = monotonic_ms();
    if (held.generation != shared.generation.load(std::memory_order_acquire) ||
        shared.epoch_seen.load(std::memory_order_relaxed) != epoch ||
        now >= shared.next_look_ms.load(std::memory_order_relaxed) ||
        (held.mapping != nullptr && held.mapping->reader.retired())) {
        CallScope scope;
        std::lock_guard<std::mutex> lock(shared.mutex);
        refresh(hive, shared, epoch, now);
        held.mapping = shared.current;
        held.generation = shared.generation.load(std::memory_order_relaxed);
    }
    return held.mapping != nullptr && held.mapping->reader.mapped() ? &held.mapping->reader
                                                                    : nullptr;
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
    thread_local std::string path;
    thread_local std::string name;
    std::size_t depth = 0;
    if (fold_key_path(sub_key, path, &depth) != ERROR_SUCCESS || depth > kMaxKeyDepth) {
        return false;
    }
    assign_folded(name, value_name ? std::string_view(value_name) : std::string_view());
    BYTE found[kMaxIndexedValueBytes];
    DWORD found_type = 0;
    std::uint32_t found_size = 0;
    // Below the hive's root, the folded path is the key's whole path.
    if (index->find(path, name, &found_type, found, &found_size) !=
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
