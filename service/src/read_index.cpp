#include "read_index.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "folder_trust.h"
#include "system_calls.h"

namespace quorvel::service {

// The file, all numbers in the machine's order (it never leaves the machine):
//   0  magic "QVRINDX1"          8  format (u32)        12 bucket count (u32, a power of two)
//   16 file length (u64)         24 hive device (u64)   32 hive inode (u64)
//   40 heap offset (u64)         48 hive layout (u32)   52 unused
//   56 check of bytes 0..55 (u64)
//   64 sequence (u64, atomic)    72 retired (u32, atomic)
//   76 the checkpoints running (u32, atomic, changed under the lock): how many, in the low 4
//      bits, and when the last of them began in the 28 above (the low bits of the monotonic
//      clock's milliseconds); 0 for none
//   80 heap used (u64, atomic: only writers read it)
//   88 the stamp of the hive's files (HiveFilesStamp, five u64, atomic): the hive's size and
//      change time, the WAL's inode, size and modification time; changed under the sequence,
//      as entries are. Not in the check: it changes with every commit.
//   128 buckets (u64 each: 0 empty, 1 removed, else an entry's offset in the low 34 bits and
//   the top 30 bits of the entry's hash above them), then the heap.
// An entry, 8-aligned in the heap, is one value:
//   0 check (u32)  4 type (u32)  8 path length (u32)  12 name length (u16)  14 data length (u16)
//   16 its key's folded path, then its folded name, then its data.
// A value is found by its key's path and its name together, in one probe: the hash covers
// both, each with its length, and the entry holds both with their lengths, so no path and name
// can pass for another pair whatever bytes they hold. A bucket's hash bits let a search pass
// over an entry that cannot match without reading it. The sequence and retired words stay
// where every format before this one kept them, so that a writer of an earlier format that
// builds its own file still marks this one retired.
namespace {

constexpr char kMagic[8] = {'Q', 'V', 'R', 'I', 'N', 'D', 'X', '1'};
constexpr std::uint32_t kFormat = 3;
constexpr std::size_t kHeaderBytes = 128;
constexpr std::size_t kEntryHeaderBytes = 16;
constexpr std::uint64_t kEmptyBucket = 0;
constexpr std::uint64_t kRemovedBucket = 1;
constexpr unsigned kOffsetBits = 34;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kOffsetBits) - 1;
// Entries no longer than a cache line (or two) are placed so that they span no more lines
// than their length needs: a search that reads one then misses the cache once.
constexpr std::uint64_t kCacheLine = 64;
// A search gives up (a miss) after this many buckets; a writer that finds no bucket within
// them builds a larger table.
constexpr std::uint32_t kMaxProbes = 64;
// No index is larger: a file that says otherwise is not one of ours. Every offset fits the
// bucket's offset bits.
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{1} << kOffsetBits;
// Key paths are far shorter; anything longer is not indexed (its reads go to SQLite).
constexpr std::uint32_t kMaxPathBytes = 1u << 20;
// What an entry's name length can say; value names are shorter (16,383 characters).
constexpr std::uint32_t kMaxNameBytes = 0xFFFF;
static_assert(kMaxIndexedValueBytes <= 0xFFFF, "an entry's data length is 16 bits");

std::atomic<std::uint32_t> first_layout{kReadIndexFirstLayout};

template <typename T>
T load(const unsigned char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

template <typename T>
void store(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
}

// A hash of 8 bytes a step: a search hashes its names and checks an entry or two on every read.
std::uint64_t mix(std::uint64_t hash, std::uint64_t word) {
    hash = (hash ^ word) * 0xff51afd7ed558ccdull;
    return hash ^ (hash >> 32);
}

std::uint64_t fnv64(const void* bytes, std::size_t length, std::uint64_t hash) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    // Two lanes, so that one multiplication need not wait for the last.
    std::uint64_t other = mix(hash ^ 0x9e3779b97f4a7c15ull, length);
    hash = mix(hash, length);
    for (; length >= 16; p += 16, length -= 16) {
        hash = mix(hash, load<std::uint64_t>(p));
        other = mix(other, load<std::uint64_t>(p + 8));
    }
    if (length >= 8) {
        hash = mix(hash, load<std::uint64_t>(p));
        p += 8;
        length -= 8;
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, length);
    hash = mix(hash ^ (other * 0xc4ceb9fe1a85ec53ull), tail);
    hash *= 0xc4ceb9fe1a85ec53ull;
    return hash ^ (hash >> 29);
}
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ull;

// The hash of a value's key path and name: each hashed with its length, so that the pair
// ("a", "b\\c") is not hashed as ("a\\b", "c").
std::uint64_t bucket_hash(std::string_view path, std::string_view name) {
    std::uint64_t hash = fnv64(path.data(), path.size(), kFnvBasis);
    hash = fnv64(name.data(), name.size(), hash);
    // Spread the low bits, which pick the bucket.
    return hash ^ (hash >> 29);
}

// The hash bits a bucket keeps beside its entry's offset.
std::uint64_t bucket_tag(std::uint64_t hash) {
    return hash & ~kOffsetMask;
}

// The check of an entry covers its place in the file too: an entry copied elsewhere, or one
// left from an earlier table, does not check.
std::uint32_t entry_check(const unsigned char* entry, std::size_t length, std::uint64_t offset) {
    std::uint64_t hash = fnv64(&offset, sizeof offset, kFnvBasis ^ 0x5156u);
    hash = fnv64(entry + 4, length - 4, hash);
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::uint64_t header_check(const unsigned char* base) {
    return fnv64(base, 56, kFnvBasis);
}

std::atomic<std::uint64_t>* sequence_of(unsigned char* base) {
    return reinterpret_cast<std::atomic<std::uint64_t>*>(base + 64);
}
const std::atomic<std::uint64_t>* sequence_of(const unsigned char* base) {
    return reinterpret_cast<const std::atomic<std::uint64_t>*>(base + 64);
}
std::atomic<std::uint32_t>* retired_of(unsigned char* base) {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(base + 72);
}
const std::atomic<std::uint32_t>* retired_of(const unsigned char* base) {
    return reinterpret_cast<const std::atomic<std::uint32_t>*>(base + 72);
}
std::atomic<std::uint32_t>* checkpoint_of(unsigned char* base) {
    return reinterpret_cast<std::atomic<std::uint32_t>*>(base + 76);
}
const std::atomic<std::uint32_t>* checkpoint_of(const unsigned char* base) {
    return reinterpret_cast<const std::atomic<std::uint32_t>*>(base + 76);
}

// A checkpoint copies pages into the hive file without the index's lock (commits need not wait
// for it): from its start until the stamp after it, the hive file is not as stamped. It says
// so in the header. Checkpoints that began longer ago than kCheckpointMarkLife are ones that
// died (a count left behind by one is forgotten once none has begun for that long); one that
// takes longer only costs a commit meanwhile a build of the index.
constexpr auto kCheckpointMarkMs = static_cast<std::uint32_t>(kCheckpointMarkLife.count());
constexpr std::uint32_t kCheckpointCountBits = 4;
constexpr std::uint32_t kCheckpointCountMask = (1u << kCheckpointCountBits) - 1;
constexpr std::uint32_t kCheckpointTimeMask = 0xFFFFFFFFu >> kCheckpointCountBits;

std::uint32_t checkpoint_clock() {
    return static_cast<std::uint32_t>(monotonic_ms()) & kCheckpointTimeMask;
}

// Begun under the index's lock; ended with it or without (a checkpoint does not wait for a
// commit to end its own): each a change of the whole word.
void note_checkpoint_begun(unsigned char* base) {
    std::uint32_t word = checkpoint_of(base)->load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        const std::uint32_t running =
            std::min(kCheckpointCountMask, (word & kCheckpointCountMask) + 1);
        next = (checkpoint_clock() << kCheckpointCountBits) | running;
    } while (!checkpoint_of(base)->compare_exchange_weak(word, next, std::memory_order_acq_rel));
}

void note_checkpoint_ended(unsigned char* base) {
    std::uint32_t word = checkpoint_of(base)->load(std::memory_order_relaxed);
    std::uint32_t next;
    do {
        next = (word & kCheckpointCountMask) <= 1 ? 0 : word - 1;
    } while (!checkpoint_of(base)->compare_exchange_weak(word, next, std::memory_order_acq_rel));
}

bool checkpoint_running(const unsigned char* base) {
    const std::uint32_t word = checkpoint_of(base)->load(std::memory_order_acquire);
    const std::uint32_t began = word >> kCheckpointCountBits;
    return (word & kCheckpointCountMask) != 0 &&
           ((checkpoint_clock() - began) & kCheckpointTimeMask) < kCheckpointMarkMs;
}

// Whether the files differ from the stamp only as a checkpoint running changes them: in the
// hive file alone (a checkpoint that waits for nobody writes nothing to the WAL).
bool checkpoint_explains(const HiveFilesStamp& stamped, const HiveFilesStamp& files,
                         const unsigned char* base) {
    return stamped.wal_inode == files.wal_inode && stamped.wal_size == files.wal_size &&
           stamped.wal_modified_ns == files.wal_modified_ns && checkpoint_running(base);
}

std::atomic<std::uint64_t>* heap_used_of(unsigned char* base) {
    return reinterpret_cast<std::atomic<std::uint64_t>*>(base + 80);
}
constexpr std::size_t kStampOffset = 88;
constexpr std::size_t kStampWords = 5;
static_assert(kStampOffset + 8 * kStampWords <= kHeaderBytes, "the stamp is in the header");

std::atomic<std::uint64_t>* stamp_word(unsigned char* base, std::size_t word) {
    return reinterpret_cast<std::atomic<std::uint64_t>*>(base + kStampOffset + 8 * word);
}
const std::atomic<std::uint64_t>* stamp_word(const unsigned char* base, std::size_t word) {
    return reinterpret_cast<const std::atomic<std::uint64_t>*>(base + kStampOffset + 8 * word);
}

// Only inside the sequence's odd span (or in a file no reader has yet): the release stores
// keep the sequence's odd mark before them, as a bucket's do.
void write_stamp(unsigned char* base, const HiveFilesStamp& stamp) {
    const std::uint64_t words[kStampWords] = {stamp.hive_size, stamp.hive_changed_ns,
                                              stamp.wal_inode, stamp.wal_size,
                                              stamp.wal_modified_ns};
    for (std::size_t i = 0; i < kStampWords; ++i) {
        stamp_word(base, i)->store(words[i], std::memory_order_release);
    }
}

HiveFilesStamp read_stamp(const unsigned char* base) {
    HiveFilesStamp stamp;
    stamp.hive_size = stamp_word(base, 0)->load(std::memory_order_acquire);
    stamp.hive_changed_ns = stamp_word(base, 1)->load(std::memory_order_acquire);
    stamp.wal_inode = stamp_word(base, 2)->load(std::memory_order_acquire);
    stamp.wal_size = stamp_word(base, 3)->load(std::memory_order_acquire);
    stamp.wal_modified_ns = stamp_word(base, 4)->load(std::memory_order_acquire);
    return stamp;
}

std::atomic<std::uint64_t>* bucket_of(unsigned char* base, std::uint32_t index) {
    return reinterpret_cast<std::atomic<std::uint64_t>*>(base + kHeaderBytes + 8u * index);
}
const std::atomic<std::uint64_t>* bucket_of(const unsigned char* base, std::uint32_t index) {
    return reinterpret_cast<const std::atomic<std::uint64_t>*>(base + kHeaderBytes + 8u * index);
}

static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared words must be lock-free");
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "shared words must be lock-free");

// What a header says, once every number in it has been checked against the mapping.
struct Layout {
    std::uint32_t buckets = 0;
    std::uint64_t heap_offset = 0;
};

bool read_header(const unsigned char* base, std::size_t length, const FileIdentity& hive,
                 Layout* layout) {
    if (length < kHeaderBytes) return false;
    if (std::memcmp(base, kMagic, sizeof kMagic) != 0) return false;
    if (load<std::uint32_t>(base + 8) != kFormat) return false;
    if (load<std::uint64_t>(base + 56) != header_check(base)) return false;
    const auto buckets = load<std::uint32_t>(base + 12);
    if (buckets == 0 || (buckets & (buckets - 1)) != 0) return false;
    if (load<std::uint64_t>(base + 16) != length) return false;
    const std::uint64_t heap = load<std::uint64_t>(base + 40);
    if (heap != kHeaderBytes + 8ull * buckets || heap > length) return false;
    if (load<std::uint64_t>(base + 24) != static_cast<std::uint64_t>(hive.device) ||
        load<std::uint64_t>(base + 32) != static_cast<std::uint64_t>(hive.inode) || !hive.exists) {
        return false;
    }
    if (load<std::uint32_t>(base + 48) < read_index_first_layout()) return false;
    layout->buckets = buckets;
    layout->heap_offset = heap;
    return true;
}

// An entry the bucket points at, every length checked; false for anything else.
struct EntryView {
    std::uint64_t offset = 0;
    std::uint64_t total = 0;
    std::string_view path;
    std::string_view name;
    DWORD type = 0;
    const unsigned char* data = nullptr;
    std::uint32_t data_length = 0;
};

// An entry's lengths are checked against the mapping before anything of it is read; its
// checksum only once its path and name matched (probe), so that a search pays for one.
bool entry_at(const unsigned char* base, std::size_t length, const Layout& layout,
              std::uint64_t offset, EntryView* entry) {
    if (offset < layout.heap_offset || offset % 8 != 0 || offset > length ||
        length - offset < kEntryHeaderBytes) {
        return false;
    }
    const unsigned char* at = base + offset;
    const auto path_length = load<std::uint32_t>(at + 8);
    const std::uint32_t name_length = load<std::uint16_t>(at + 12);
    const std::uint32_t data_length = load<std::uint16_t>(at + 14);
    if (path_length > kMaxPathBytes || data_length > kMaxIndexedValueBytes) return false;
    const std::uint64_t total =
        kEntryHeaderBytes + std::uint64_t{path_length} + name_length + data_length;
    if (total > length - offset) return false;
    const auto* text = reinterpret_cast<const char*>(at + kEntryHeaderBytes);
    entry->offset = offset;
    entry->total = total;
    entry->type = load<std::uint32_t>(at + 4);
    entry->path = std::string_view(text, path_length);
    entry->name = std::string_view(text + path_length, name_length);
    entry->data = at + kEntryHeaderBytes + path_length + name_length;
    entry->data_length = data_length;
    return true;
}

// The bucket holding the value (path, name), or where it would go: *slot is the bucket's
// index, or kMaxProbes' worth of buckets searched without finding either.
enum class Probe { kFound, kFree, kFull, kDamaged };

Probe probe(const unsigned char* base, std::size_t length, const Layout& layout,
            std::string_view path, std::string_view name, std::uint32_t* slot, EntryView* found) {
    const std::uint32_t mask = layout.buckets - 1;
    const std::uint64_t hash = bucket_hash(path, name);
    const std::uint64_t tag = bucket_tag(hash);
    std::uint32_t index = static_cast<std::uint32_t>(hash) & mask;
    std::uint32_t free_slot = 0;
    bool have_free = false;
    const std::uint32_t probes = std::min(kMaxProbes, layout.buckets);
    for (std::uint32_t i = 0; i < probes; ++i, index = (index + 1) & mask) {
        const std::uint64_t word = bucket_of(base, index)->load(std::memory_order_acquire);
        if (word == kEmptyBucket) {
            *slot = have_free ? free_slot : index;
            return Probe::kFree;
        }
        if (word == kRemovedBucket) {
            if (!have_free) free_slot = index, have_free = true;
            continue;
        }
        // Another value's: its entry is not read.
        if ((word & ~kOffsetMask) != tag) continue;
        const std::uint64_t offset = word & kOffsetMask;
        // An entry's second cache line is fetched beside its first, not once the lengths in the
        // first have been read (a hint: it reads nothing, wherever it points).
        if (offset < length && length - offset > kCacheLine) {
            __builtin_prefetch(base + offset + kCacheLine);
        }
        EntryView entry;
        if (!entry_at(base, length, layout, offset, &entry)) return Probe::kDamaged;
        if (entry.path == path && entry.name == name) {
            // A torn or foreign entry: a miss for a reader, a table to build anew for a writer.
            if (load<std::uint32_t>(base + entry.offset) !=
                entry_check(base + entry.offset, entry.total, entry.offset)) {
                return Probe::kDamaged;
            }
            *slot = index;
            *found = entry;
            return Probe::kFound;
        }
    }
    if (have_free) {
        *slot = free_slot;
        return Probe::kFree;
    }
    return Probe::kFull;
}

std::uint64_t entry_bytes(std::size_t path, std::size_t name, std::size_t data) {
    return (kEntryHeaderBytes + path + name + data + 7) & ~std::uint64_t{7};
}

// Where in the heap an entry of size bytes goes when the heap is used up to used: there, unless
// it would then span more cache lines than it must (offsets from the heap's start, which is
// line-aligned).
std::uint64_t entry_place(std::uint64_t used, std::uint64_t size) {
    const std::uint64_t lines = (size + kCacheLine - 1) / kCacheLine;
    const std::uint64_t in_line = used % kCacheLine;
    if (in_line != 0 && in_line + size > lines * kCacheLine) return used - in_line + kCacheLine;
    return used;
}

// The index's pages are first written through a shared mapping: where its folder's file system
// has no room left for a page (a full runtime folder), that write would kill the process with
// SIGBUS. Faulting the pages of [from, to) in writable first turns that into a change that
// fails (the index is then built anew, or left to readers' SQLite); any other error than such a
// fault (EFAULT) or no memory for it is a kernel without the advice.
bool commit_pages(unsigned char* base, std::uint64_t from, std::uint64_t to) {
#ifdef MADV_POPULATE_WRITE
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t begin = from & ~(page - 1);
    if (to <= begin) return true;
    if (madvise(base + begin, to - begin, MADV_POPULATE_WRITE) == 0) return true;
    return errno != EFAULT && errno != ENOMEM;
#else
    (void)base, (void)from, (void)to;
    return true;
#endif
}

// Whether a value can be indexed at all: anything else is left to SQLite.
bool indexable(std::string_view path, std::string_view name, std::size_t data) {
    return path.size() <= kMaxPathBytes && name.size() <= kMaxNameBytes &&
           data <= kMaxIndexedValueBytes;
}

// Appends an entry to the heap and points its bucket at it; false when there is no room.
bool put_entry(unsigned char* base, std::size_t length, const Layout& layout, std::string_view path,
               std::string_view name, DWORD type, std::string_view data) {
    std::uint32_t slot = 0;
    EntryView existing;
    const Probe found = probe(base, length, layout, path, name, &slot, &existing);
    if (found == Probe::kFull || found == Probe::kDamaged) return false;
    const std::uint64_t used = heap_used_of(base)->load(std::memory_order_relaxed);
    const std::uint64_t size = entry_bytes(path.size(), name.size(), data.size());
    if (used < layout.heap_offset || used > length) return false;
    const std::uint64_t place = entry_place(used, size);
    if (place > length || length - place < size) return false;
    // The pages below the heap's end hold entries already; those past it are new.
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t written = (used + page - 1) / page * page;
    if (place + size > written && !commit_pages(base, written, place + size)) return false;
    unsigned char* at = base + place;
    std::memset(at, 0, size);
    store<std::uint32_t>(at + 4, type);
    store<std::uint32_t>(at + 8, static_cast<std::uint32_t>(path.size()));
    store<std::uint16_t>(at + 12, static_cast<std::uint16_t>(name.size()));
    store<std::uint16_t>(at + 14, static_cast<std::uint16_t>(data.size()));
    unsigned char* text = at + kEntryHeaderBytes;
    if (!path.empty()) std::memcpy(text, path.data(), path.size());
    if (!name.empty()) std::memcpy(text + path.size(), name.data(), name.size());
    if (!data.empty()) std::memcpy(text + path.size() + name.size(), data.data(), data.size());
    store<std::uint32_t>(
        at, entry_check(at, kEntryHeaderBytes + path.size() + name.size() + data.size(), place));
    heap_used_of(base)->store(place + size, std::memory_order_relaxed);
    // The entry is whole before any reader can reach it.
    bucket_of(base, slot)
        ->store(place | bucket_tag(bucket_hash(path, name)), std::memory_order_release);
    return true;
}

bool remove_entry(unsigned char* base, std::size_t length, const Layout& layout,
                  std::string_view path, std::string_view name) {
    std::uint32_t slot = 0;
    EntryView existing;
    const Probe found = probe(base, length, layout, path, name, &slot, &existing);
    if (found == Probe::kDamaged) return false;
    if (found == Probe::kFound) {
        bucket_of(base, slot)->store(kRemovedBucket, std::memory_order_release);
    }
    return true;
}

// A file of ours: a regular file of the effective user's that no one else may write.
bool trusted_file(int fd, std::size_t* length, FileIdentity* identity = nullptr) {
    struct stat info {};
    if (system_calls().fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return false;
    if (info.st_uid != effective_user() || (info.st_mode & 022) != 0) return false;
    if (info.st_size < static_cast<off_t>(kHeaderBytes) ||
        static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) {
        return false;
    }
    *length = static_cast<std::size_t>(info.st_size);
    if (identity != nullptr) *identity = FileIdentity{info.st_dev, info.st_ino, true};
    return true;
}

FileIdentity identity_of(int fd) {
    struct stat info {};
    if (system_calls().fstat(fd, &info) != 0) return {};
    return FileIdentity{info.st_dev, info.st_ino, true};
}

int unlock_whole(int fd) {
    struct flock whole {};
    whole.l_type = F_UNLCK;
    whole.l_whence = SEEK_SET;
    int result;
    do {
        result = system_calls().fcntl_lock(fd, F_OFD_SETLK, &whole);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Under the index's lock no one else builds it: a new file left at its name was left by a
// builder that died (in memory, it would hold as much memory as the index for good).
void remove_abandoned_builds(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    const std::string prefix = path.substr(slash + 1) + ".new-";
    DIR* dir = system_calls().opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = system_calls().readdir(dir)) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) continue;
        const std::string abandoned = directory + "/" + entry->d_name;
        struct stat info {};
        if (system_calls().lstat(abandoned.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
            info.st_uid == effective_user()) {
            system_calls().unlink(abandoned.c_str());
        }
    }
    system_calls().closedir(dir);
}

// The writers whose lock file is open, for a forked child to let go of: a writer's lock is
// an open-file-description lock, which lasts while any descriptor of that open file does, the
// copies a fork makes included.
std::mutex kept_lock_files_mutex;
std::vector<ReadIndexWriter*>* kept_lock_files = nullptr;

}  // namespace

// In a forked child, before anything else runs: each inherited lock file descriptor is made
// to name an open file of the child's own (a pipe's end), so that the parent's lock goes when
// the parent lets go of it or dies, whatever the child does; the writers holding them open the
// lock file anew. No call is in flight during fork (the service's call gate is taken whole), so
// no writer is between begin and finish, and none is being made or closed.
void forget_parents_lock_files() {
    if (kept_lock_files == nullptr) return;
    int spare[2] = {-1, -1};
    const bool have_spare = pipe2(spare, O_CLOEXEC) == 0;
    for (ReadIndexWriter* writer : *kept_lock_files) {
        if (writer->inherited_ || writer->lock_fd_ < 0) continue;
        if (!have_spare || dup3(spare[0], writer->lock_fd_, O_CLOEXEC) < 0) {
            // Closing it is then what lets go of the parent's file; the number may be reused
            // by the child, and is never closed by the writer.
            close(writer->lock_fd_);
            writer->lock_fd_ = -1;
        }
        writer->inherited_ = true;
        writer->locked_ = false;
    }
    if (have_spare) {
        close(spare[0]);
        close(spare[1]);
    }
}

namespace {

// False when there is no room to note it: the lock file is then not to be kept open.
bool note_lock_file_open(ReadIndexWriter* writer) {
    // Made on the first commit, inside SQLite's commit hook, where nothing may throw.
    static const bool ready = [] {
        kept_lock_files = new (std::nothrow) std::vector<ReadIndexWriter*>();
        return kept_lock_files != nullptr &&
               pthread_atfork(nullptr, nullptr, forget_parents_lock_files) == 0;
    }();
    if (!ready) return false;
    std::lock_guard<std::mutex> lock(kept_lock_files_mutex);
    try {
        kept_lock_files->push_back(writer);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void note_lock_file_closed(ReadIndexWriter* writer) {
    if (kept_lock_files == nullptr) return;
    std::lock_guard<std::mutex> lock(kept_lock_files_mutex);
    auto& writers = *kept_lock_files;
    writers.erase(std::remove(writers.begin(), writers.end(), writer), writers.end());
}

}  // namespace

std::uint32_t read_index_first_layout() {
    return first_layout.load(std::memory_order_relaxed);
}

void set_read_index_first_layout(std::uint32_t layout) {
    first_layout.store(layout, std::memory_order_relaxed);
}

void seal_read_index_header(unsigned char* header) {
    store<std::uint64_t>(header + 56, header_check(header));
}

// ---- readers

ReadIndexReader::~ReadIndexReader() {
    unmap();
}

void ReadIndexReader::unmap() {
    if (base_ != nullptr) {
        system_calls().munmap(const_cast<unsigned char*>(base_), length_);
    }
    base_ = nullptr;
    length_ = 0;
}

bool ReadIndexReader::map(const std::string& path, const FileIdentity& hive) {
    unmap();
    // Reading the index changes nothing of it, not even its access time (which would be a
    // write of its inode), where the file is the effective user's own.
    int fd = system_calls().open(path.c_str(),
                                 O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOATIME, 0);
    if (fd < 0 && errno == EPERM) {
        fd = system_calls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0);
    }
    if (fd < 0) return false;
    std::size_t length = 0;
    void* mapped = MAP_FAILED;
    if (trusted_file(fd, &length)) {
        mapped = system_calls().mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    }
    system_calls().close(fd);
    if (mapped == MAP_FAILED) return false;
    Layout layout;
    if (!read_header(static_cast<const unsigned char*>(mapped), length, hive, &layout)) {
        system_calls().munmap(mapped, length);
        return false;
    }
    base_ = static_cast<const unsigned char*>(mapped);
    length_ = length;
    return true;
}

bool ReadIndexReader::retired() const {
    return base_ != nullptr && retired_of(base_)->load(std::memory_order_acquire) != 0;
}

std::uint64_t ReadIndexReader::sequence() const {
    // Odd when there is nothing mapped: never a look's match.
    return base_ == nullptr ? 1 : sequence_of(base_)->load(std::memory_order_acquire);
}

ReadIndexReader::FilesLook ReadIndexReader::look_at_files(std::uint64_t sequence_before,
                                                          const HiveFilesStamp& now) const {
    if (base_ == nullptr) return FilesLook::kMismatch;
    const std::atomic<std::uint64_t>* sequence = sequence_of(base_);
    const std::uint64_t before = sequence->load(std::memory_order_acquire);
    if (retired_of(base_)->load(std::memory_order_acquire) != 0) {
        files_match_.store(false, std::memory_order_release);
        return FilesLook::kMismatch;
    }
    // A commit between the look at the files and now changed both.
    if (before % 2 != 0 || before != sequence_before) return FilesLook::kChanging;
    // Its acquire loads keep the sequence's second load after them.
    const HiveFilesStamp stamped = read_stamp(base_);
    if (sequence->load(std::memory_order_acquire) != before) return FilesLook::kChanging;
    const bool match = stamped == now;
    // A checkpoint is copying pages into the hive: the trust it had stays until it is stamped.
    if (!match && checkpoint_explains(stamped, now, base_)) return FilesLook::kChanging;
    files_match_.store(match, std::memory_order_release);
    return match ? FilesLook::kMatch : FilesLook::kMismatch;
}

ReadIndexReader::Found ReadIndexReader::find(std::string_view folded_path,
                                             std::string_view folded_name, DWORD* type, BYTE* data,
                                             std::uint32_t* size) const {
    if (base_ == nullptr || !files_match_.load(std::memory_order_acquire)) return Found::kMiss;
    const std::atomic<std::uint64_t>* sequence = sequence_of(base_);
    const std::uint64_t before = sequence->load(std::memory_order_acquire);
    if (before % 2 != 0 || retired_of(base_)->load(std::memory_order_acquire) != 0) {
        return Found::kMiss;
    }
    // The numbers of the header were checked when it was mapped; they never change.
    Layout layout{load<std::uint32_t>(base_ + 12), load<std::uint64_t>(base_ + 40)};
    std::uint32_t slot = 0;
    EntryView value;
    if (probe(base_, length_, layout, folded_path, folded_name, &slot, &value) != Probe::kFound) {
        return Found::kMiss;
    }
    const DWORD found_type = value.type;
    const std::uint32_t found_size = value.data_length;
    // An entry is never changed once a bucket (loaded with acquire) has published it, so what
    // was copied is what it holds; the buckets' acquire loads keep this last load
    // of the sequence after them, where it tells whether a change began meanwhile.
    if (found_size > 0) std::memcpy(data, value.data, found_size);
    if (sequence->load(std::memory_order_acquire) != before) return Found::kMiss;
    *type = found_type;
    *size = found_size;
    return Found::kValue;
}

// ---- writers

ReadIndexWriter::~ReadIndexWriter() {
    // Never finished: the index stays marked as being changed, for the next writer to build.
    close_files();
}

void ReadIndexWriter::release() {
    // Closing the descriptor lets go of the lock as surely: done when the unlock is refused.
    if (locked_ && unlock_whole(lock_fd_) != 0) close_files();
    locked_ = false;
    rebuild_ = false;
}

void ReadIndexWriter::unmap() {
    if (base_ != nullptr) system_calls().munmap(base_, length_);
    base_ = nullptr;
    length_ = 0;
    mapped_file_ = {};
}

void ReadIndexWriter::close_files() {
    unmap();
    // The lock goes with the descriptor: no other process has a copy of it.
    if (lock_fd_ >= 0 || inherited_) {
        if (lock_fd_ >= 0) system_calls().close(lock_fd_);
        note_lock_file_closed(this);
    }
    lock_fd_ = -1;
    inherited_ = false;
    lock_file_ = {};
    locked_ = false;
    rebuild_ = false;
}

void ReadIndexWriter::forget_changes() {
    if (!changes_) changes_ = std::make_unique<std::vector<Change>>();
    changes_->clear();
    described_ = false;
    undescribable_ = false;
}

bool ReadIndexWriter::lock_kept_file(int* error) {
    *error = 0;
    if (inherited_) close_files();
    if (lock_fd_ < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (wait_for_lock(lock_fd_, &whole) != 0) {
        *error = errno;
        close_files();
        return false;
    }
    // Under the lock: a lock file removed or replaced since (the folder emptied) is one that
    // other writers no longer lock. The lock is taken afresh on the file at the name.
    if (identity_at(lock_path_) != lock_file_) {
        close_files();
        return false;
    }
    return true;
}

void ReadIndexWriter::look_at_kept_mapping() {
    if (base_ == nullptr) return;
    // Read under the lock: a writer that put a new file in this one's place marked it retired
    // before it let go of the lock.
    if (retired_of(base_)->load(std::memory_order_acquire) != 0) {
        unmap();
        return;
    }
    struct stat info {};
    const bool present = system_calls().lstat(path_.c_str(), &info) == 0;
    if (present && info.st_dev == mapped_file_.device && info.st_ino == mapped_file_.inode) {
        // Still one that readers may trust (see trusted_file): kept.
        if (static_cast<std::uint64_t>(info.st_size) == length_ &&
            info.st_uid == effective_user() && (info.st_mode & 022) == 0) {
            return;
        }
        // Cut or grown by someone else: no page of it past its end may be touched. Opened
        // again, it is found no index and built anew.
        if (static_cast<std::uint64_t>(info.st_size) != length_) {
            unmap();
            return;
        }
    }
    // Removed or replaced at the path by anything but a writer, or made writable by others:
    // readers that still map it must not trust it any longer, since no writer will keep it up
    // to date.
    std::atomic<std::uint64_t>* sequence = sequence_of(base_);
    const std::uint64_t now = sequence->load(std::memory_order_relaxed);
    if (now % 2 == 0) sequence->store(now + 1, std::memory_order_seq_cst);
    retired_of(base_)->store(1, std::memory_order_release);
    unmap();
}

LONG ReadIndexWriter::lock_and_map(const std::string& path, const FileIdentity& hive,
                                   std::uint32_t layout) {
    release();
    // Another place (the service pointed at new folders): nothing kept is of use.
    if (path != path_) {
        close_files();
        path_ = path;
        lock_path_ = path + ".lock";
    }
    hive_ = hive;
    layout_ = layout;
    int error = 0;
    if (!lock_kept_file(&error)) {
        if (error != 0) return path_present(path) ? status_from_errno(error) : ERROR_SUCCESS;
        lock_fd_ = system_calls().open(
            lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (lock_fd_ < 0) {
            // Without the lock nothing may be written, and an index someone else trusts could go
            // stale: only when there is no index at all may the commit go ahead.
            error = errno;
            close_files();
            return path_present(path) ? status_from_errno(error) : ERROR_SUCCESS;
        }
        if (!note_lock_file_open(this)) {
            system_calls().close(lock_fd_);
            lock_fd_ = -1;
            close_files();
            return path_present(path) ? ERROR_NOT_ENOUGH_MEMORY : ERROR_SUCCESS;
        }
        lock_file_ = identity_of(lock_fd_);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (!lock_file_.exists || wait_for_lock(lock_fd_, &whole) != 0) {
            error = lock_file_.exists ? errno : EIO;
            close_files();
            return path_present(path) ? status_from_errno(error) : ERROR_SUCCESS;
        }
    }
    locked_ = true;

    look_at_kept_mapping();
    if (base_ == nullptr) {
        const int fd = system_calls().open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
        if (fd < 0) {
            error = errno;
            rebuild_ = true;
            // Nothing there: readers have nothing to trust. Anything else that cannot be opened
            // could be trusted by a reader that mapped it earlier.
            if (error == ENOENT) return ERROR_SUCCESS;
            close_files();
            return status_from_errno(error);
        }
        std::size_t length = 0;
        FileIdentity identity;
        void* mapped = MAP_FAILED;
        if (trusted_file(fd, &length, &identity)) {
            mapped =
                system_calls().mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        }
        error = errno;
        system_calls().close(fd);
        if (mapped == MAP_FAILED) {
            // A file no reader would trust (not ours, too short) is simply replaced; one that
            // could not be mapped might be trusted by others.
            rebuild_ = true;
            if (length == 0) return ERROR_SUCCESS;
            close_files();
            return status_from_errno(error);
        }
        base_ = static_cast<unsigned char*>(mapped);
        length_ = length;
        mapped_file_ = identity;
    }
    return ERROR_SUCCESS;
}

LONG ReadIndexWriter::begin(const std::string& path, const FileIdentity& hive,
                            std::uint32_t layout) {
    const LONG status = lock_and_map(path, hive, layout);
    if (status != ERROR_SUCCESS || base_ == nullptr) return status;
    Layout header;
    if (!read_header(base_, length_, hive_, &header)) {
        // No reader trusts it: it is built anew after the commit.
        rebuild_ = true;
        return ERROR_SUCCESS;
    }
    std::atomic<std::uint64_t>* sequence = sequence_of(base_);
    const std::uint64_t now = sequence->load(std::memory_order_relaxed);
    // Odd: the last writer died between its mark and its end; what it committed is not in.
    if (now % 2 != 0) {
        rebuild_ = true;
        return ERROR_SUCCESS;
    }
    // Before any bucket changes (their release stores keep it first) and before the commit.
    sequence->store(now + 1, std::memory_order_seq_cst);
    // The files changed since the last stamp by something that keeps no index (a copy written
    // over the hive, its WAL removed): what the index holds may be none of what they hold, and
    // changing it would make it look sound.
    // (A checkpoint still running explains a hive file changed since.)
    const HiveFilesStamp stamped = read_stamp(base_);
    const HiveFilesStamp files = look_at_hive_files(hive_path_).stamp;
    if (stamped != files && !checkpoint_explains(stamped, files, base_)) rebuild_ = true;
    return ERROR_SUCCESS;
}

bool ReadIndexWriter::begin_checkpoint(const std::string& path, const FileIdentity& hive,
                                       std::uint32_t layout) {
    Layout header;
    bool holds = false;
    if (lock_and_map(path, hive, layout) == ERROR_SUCCESS && locked_ && base_ != nullptr &&
        read_header(base_, length_, hive_, &header) &&
        sequence_of(base_)->load(std::memory_order_relaxed) % 2 == 0) {
        // Another checkpoint may be running (every writer's commit finds the WAL long until one
        // has copied it all): what it changed is no one else's doing.
        const HiveFilesStamp stamped = read_stamp(base_);
        const HiveFilesStamp files = look_at_hive_files(hive_path_).stamp;
        holds = stamped == files || checkpoint_explains(stamped, files, base_);
    }
    checkpointing_ = holds;
    if (holds) {
        note_checkpoint_begun(base_);
        checkpointed_file_ = mapped_file_;
    }
    release();
    return holds;
}

bool ReadIndexWriter::try_lock_kept_file() {
    if (inherited_ || lock_fd_ < 0) return false;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (system_calls().fcntl_lock(lock_fd_, F_OFD_SETLK, &whole) != 0) return false;
    locked_ = true;
    if (identity_at(lock_path_) != lock_file_) {
        release();
        return false;
    }
    look_at_kept_mapping();
    return true;
}

void ReadIndexWriter::end_checkpoint(bool restamp) {
    const bool counted = checkpointing_;
    checkpointing_ = false;
    if (!counted) return;
    // A commit under way (or another checkpoint's end) holds the lock: not waited for, as its
    // end stamps the files as they are after this checkpoint (or builds the index anew).
    const bool locked = try_lock_kept_file();
    Layout header;
    if (locked && restamp && base_ != nullptr && read_header(base_, length_, hive_, &header)) {
        std::atomic<std::uint64_t>* sequence = sequence_of(base_);
        const std::uint64_t now = sequence->load(std::memory_order_relaxed);
        const HiveFilesStamp files = look_at_hive_files(hive_path_).stamp;
        // Odd: left for the next writer to build. Unchanged (no page was copied): nothing to
        // tell.
        if (now % 2 == 0 && read_stamp(base_) != files) {
            sequence->store(now + 1, std::memory_order_seq_cst);
            write_stamp(base_, files);
            sequence->store(now + 2, std::memory_order_release);
        }
    }
    // A file built since never counted this one; the file kept mapped is this one's to end.
    if (base_ != nullptr && mapped_file_ == checkpointed_file_) note_checkpoint_ended(base_);
    if (locked) release();
}

void ReadIndexWriter::put_value(std::string_view folded_path, std::string_view folded_name,
                                DWORD type, std::string_view bytes) {
    if (!changes_) return;
    if (!indexable(folded_path, folded_name, bytes.size())) {
        remove_value(folded_path, folded_name);
        return;
    }
    changes_->push_back(
        {true, type, std::string(folded_path), std::string(folded_name), std::string(bytes)});
}

void ReadIndexWriter::remove_value(std::string_view folded_path, std::string_view folded_name) {
    if (changes_) {
        changes_->push_back({false, 0, std::string(folded_path), std::string(folded_name), {}});
    }
}

bool ReadIndexWriter::apply_in_place() {
    Layout layout;
    if (!described_ || undescribable_ || !changes_ || base_ == nullptr ||
        !read_header(base_, length_, hive_, &layout)) {
        return false;
    }
    for (const Change& change : *changes_) {
        const bool done = change.put
                              ? put_entry(base_, length_, layout, change.path, change.name,
                                          change.type, change.data)
                              : remove_entry(base_, length_, layout, change.path, change.name);
        if (!done) return false;
    }
    return true;
}

bool ReadIndexWriter::build(const Contents& contents) {
    // Every value's path, name and data, one after another, and where each starts.
    struct Row {
        std::size_t at;
        std::uint32_t path;
        std::uint16_t name;
        std::uint16_t data;
        DWORD type;
    };
    std::string text;
    std::vector<Row> rows;
    std::uint64_t heap = 0;
    const bool read = contents.scan(
        [&](std::string_view path, std::string_view name, DWORD type, std::string_view data) {
            if (!indexable(path, name, data.size())) return;
            rows.push_back({text.size(), static_cast<std::uint32_t>(path.size()),
                            static_cast<std::uint16_t>(name.size()),
                            static_cast<std::uint16_t>(data.size()), type});
            text.append(path).append(name).append(data);
            const std::uint64_t size = entry_bytes(path.size(), name.size(), data.size());
            heap = entry_place(heap, size) + size;
        });
    if (!read) return false;
    // Room for as many changes again before the next build, and buckets at most a quarter full.
    std::uint64_t buckets = 1024;
    while (buckets < 4 * rows.size() && buckets < (1ull << 31)) buckets *= 2;
    const std::uint64_t heap_offset = kHeaderBytes + 8 * buckets;
    const std::uint64_t length = heap_offset + 2 * heap + (1u << 16);
    if (length > kMaxFileBytes) return false;

    remove_abandoned_builds(path_);
    std::string temporary = path_ + ".new-XXXXXX";
    const int fd = system_calls().mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return false;
    void* mapped = MAP_FAILED;
    if (system_calls().fchmod(fd, 0600) == 0 &&
        system_calls().ftruncate(fd, static_cast<off_t>(length)) == 0) {
        mapped = system_calls().mmap(nullptr, static_cast<std::size_t>(length),
                                     PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    system_calls().close(fd);
    if (mapped == MAP_FAILED) {
        system_calls().unlink(temporary.c_str());
        return false;
    }
    auto* base = static_cast<unsigned char*>(mapped);
    // The header's and the buckets' pages; each entry's as it is put.
    if (!commit_pages(base, 0, heap_offset)) {
        system_calls().munmap(mapped, static_cast<std::size_t>(length));
        system_calls().unlink(temporary.c_str());
        return false;
    }
    std::memcpy(base, kMagic, sizeof kMagic);
    store<std::uint32_t>(base + 8, kFormat);
    store<std::uint32_t>(base + 12, static_cast<std::uint32_t>(buckets));
    store<std::uint64_t>(base + 16, length);
    store<std::uint64_t>(base + 24, static_cast<std::uint64_t>(hive_.device));
    store<std::uint64_t>(base + 32, static_cast<std::uint64_t>(hive_.inode));
    store<std::uint64_t>(base + 40, heap_offset);
    store<std::uint32_t>(base + 48, layout_);
    store<std::uint64_t>(base + 56, header_check(base));
    heap_used_of(base)->store(heap_offset, std::memory_order_relaxed);
    const Layout layout{static_cast<std::uint32_t>(buckets), heap_offset};
    bool whole = true;
    for (const Row& row : rows) {
        const std::string_view bytes(text.data() + row.at,
                                     std::size_t{row.path} + row.name + row.data);
        whole = whole && put_entry(base, length, layout, bytes.substr(0, row.path),
                                   bytes.substr(row.path, row.name), row.type,
                                   bytes.substr(std::size_t{row.path} + row.name));
    }
    write_stamp(base, look_at_hive_files(hive_path_).stamp);
    // Even from the start: it holds what the hive holds now.
    sequence_of(base)->store(whole ? 2 : 1, std::memory_order_release);
    system_calls().munmap(mapped, static_cast<std::size_t>(length));
    if (!whole || system_calls().rename(temporary.c_str(), path_.c_str()) != 0) {
        system_calls().unlink(temporary.c_str());
        return false;
    }
    return true;
}

void ReadIndexWriter::finish(bool committed, const Contents& contents) {
    if (!locked_) {
        release();
        return;
    }
    if (committed && !rebuild_ && apply_in_place()) {
        // The commit's WAL write is done: the files hold what the index now holds.
        write_stamp(base_, look_at_hive_files(hive_path_).stamp);
        // The checkpoint after the commit begins here, under the lock already held.
        if (checkpoint_follows_) {
            note_checkpoint_begun(base_);
            checkpointing_ = true;
            checkpointed_file_ = mapped_file_;
        }
        sequence_of(base_)->fetch_add(1, std::memory_order_release);
    } else if (committed && build(contents)) {
        // Readers of the old file map the new one; the old stays odd, never trusted again.
        if (base_ != nullptr) retired_of(base_)->store(1, std::memory_order_release);
        // The next commit maps the new one.
        unmap();
    }
    // Otherwise (a failed commit, a build that failed) the index stays marked as being
    // changed: readers go to SQLite until a writer builds it anew.
    checkpoint_follows_ = false;
    release();
    forget_changes();
}

}  // namespace quorvel::service
