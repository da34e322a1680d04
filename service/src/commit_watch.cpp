#include "commit_watch.h"

namespace quorvel::service {
namespace {

// SQLite maps the WAL index in regions of this size; every mapping must ask for the same.
constexpr int kWalIndexRegionSize = 32768;
// The header: 48 bytes, in two copies, in the machine's byte order; its version word comes
// first and its "initialised" flag is byte 12.
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr std::size_t kHeaderWords = 12;
constexpr std::size_t kIsInitByte = 12;

// The header is rewritten by other processes while it is read: word by word, atomically, as
// SQLite itself reads it. Acquire loads keep the second copy's reads after the first's
// (a plain fence would do the same, but ThreadSanitizer builds refuse fences).
void copy_header(const std::uint32_t* from, CommitStamp* to) {
    for (std::size_t i = 0; i < kHeaderWords; ++i) {
        to->words[i] = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
    }
}

}  // namespace

void CommitWatch::attach(sqlite3* db) {
    // An immutable file has no WAL index, and mapping one would create it.
    if (header_ != nullptr || immutable_) return;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
        return;
    }
    volatile void* region = nullptr;
    // Maps nothing new: with extend 0 this hands back the region SQLite already has.
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegionSize, 0, &region) != SQLITE_OK) return;
    watch(const_cast<void*>(region));
}

bool CommitWatch::current(CommitStamp* stamp) const {
    if (immutable_) {
        *stamp = CommitStamp{};
        return true;
    }
    if (header_ == nullptr) return false;
    // SQLite writes the second copy, then the first; reading the first, then the second, a
    // commit in between shows as a difference.
    CommitStamp second;
    copy_header(header_, stamp);
    copy_header(header_ + kHeaderWords, &second);
    if (*stamp != second) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(stamp->words.data());
    return stamp->words[0] == kWalIndexVersion && bytes[kIsInitByte] == 1;
}

}  // namespace quorvel::service
