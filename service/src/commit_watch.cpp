#include "commit_watch.h"

#include <cstring>

namespace quorvel::service {
namespace {

// SQLite maps the WAL index in regions of this size; every mapping must ask for the same.
constexpr int kWalIndexRegionSize = 32768;
// The header: 48 bytes, in two copies, in the machine's byte order. Its words: the version,
// padding, the change counter, a word holding the "initialised" flag (byte 12), the checksum
// order (byte 13) and the page size (bytes 14-15), the last valid frame, the database's size
// in pages, then checksums and salts.
constexpr std::uint32_t kWalIndexVersion = 3007000;
constexpr std::size_t kHeaderWords = 12;
constexpr std::size_t kIsInitByte = 12;
constexpr std::size_t kPageSizeByte = 14;
constexpr std::size_t kLastFrameWord = 4;
constexpr std::size_t kPageCountWord = 5;
// The WAL file: a 32-byte header, then frames of a 24-byte header and one page each.
constexpr std::int64_t kWalHeaderBytes = 32;
constexpr std::int64_t kFrameHeaderBytes = 24;
// A stamp asked of SQLite starts with this word, which no published header and no batch's
// stamp (hive_batch.cpp) has.
constexpr std::uint32_t kAskedStamp = 1;
// Checks interrupted by commits before the header is given up on. A header of the expected
// layout is almost never caught mid-commit; one of another layout may never read as settled.
constexpr int kMaxUndecided = 64;

// The header is rewritten by other processes while it is read: word by word, atomically, as
// SQLite itself reads it. Acquire loads keep the second copy's reads after the first's
// (a plain fence would do the same, but ThreadSanitizer builds refuse fences).
void copy_header(const std::uint32_t* from, CommitStamp* to) {
    for (std::size_t i = 0; i < kHeaderWords; ++i) {
        to->words[i] = __atomic_load_n(from + i, __ATOMIC_ACQUIRE);
    }
}

// Both copies, when they agree.
bool settled_header(const std::uint32_t* header, CommitStamp* stamp) {
    CommitStamp second;
    copy_header(header, stamp);
    copy_header(header + kHeaderWords, &second);
    return *stamp == second;
}

unsigned char header_byte(const CommitStamp& stamp, std::size_t offset) {
    return reinterpret_cast<const unsigned char*>(stamp.words.data())[offset];
}

std::int64_t header_page_size(const CommitStamp& stamp) {
    std::uint16_t stored = 0;
    std::memcpy(&stored, reinterpret_cast<const unsigned char*>(stamp.words.data()) + kPageSizeByte,
                sizeof stored);
    // 65536 does not fit in 16 bits: SQLite stores it as 1.
    return (stored & 0xfe00) + (std::int64_t{stored & 1} << 16);
}

// One integer a statement of one row returns; false when it returns none.
bool query_integer(sqlite3* db, const char* sql, std::int64_t* value) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return false;
    const Statement statement(raw);
    if (sqlite3_step(raw) != SQLITE_ROW) return false;
    *value = sqlite3_column_int64(raw, 0);
    return true;
}

bool statement_running(sqlite3* db) {
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr;
         s = sqlite3_next_stmt(db, s)) {
        if (sqlite3_stmt_busy(s)) return true;
    }
    return false;
}

enum class Verdict : std::uint8_t { kAgrees, kDiffers, kUndecided };

// Whether the header at header is laid out as expected: checked against what SQLite reports
// of the same state, read in a transaction of its own between two equal readings of the
// header, so that no commit came in between.
Verdict check_header(sqlite3* db, const std::uint32_t* header) {
    CommitStamp before;
    if (!settled_header(header, &before)) return Verdict::kUndecided;
    if (before.words[0] != kWalIndexVersion || header_byte(before, kIsInitByte) != 1) {
        return Verdict::kDiffers;
    }
    std::int64_t page_size = 0;
    std::int64_t page_count = 0;
    if (!query_integer(db, "PRAGMA page_size", &page_size) ||
        !query_integer(db, "PRAGMA page_count", &page_count)) {
        return Verdict::kUndecided;
    }
    CommitStamp after;
    if (!settled_header(header, &after) || after != before) return Verdict::kUndecided;

    // A WAL with no frames yet has told the index no page size: 0 then.
    const std::uint32_t last_frame = before.words[kLastFrameWord];
    const std::int64_t header_size = header_page_size(before);
    if (header_size != page_size && !(last_frame == 0 && header_size == 0)) {
        return Verdict::kDiffers;
    }
    // A size of 0 leaves it to the database file; any other is the size SQLite just read.
    const std::uint32_t pages = before.words[kPageCountWord];
    if (pages != 0 && pages != page_count) return Verdict::kDiffers;
    // Every frame the header counts is in the WAL file.
    sqlite3_file* wal = nullptr;
    sqlite3_int64 wal_size = 0;
    if (last_frame > 0 &&
        sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal) == SQLITE_OK &&
        wal != nullptr && wal->pMethods != nullptr &&
        wal->pMethods->xFileSize(wal, &wal_size) == SQLITE_OK &&
        wal_size < kWalHeaderBytes + std::int64_t{last_frame} * (kFrameHeaderBytes + page_size)) {
        return Verdict::kDiffers;
    }
    return Verdict::kAgrees;
}

}  // namespace

void CommitWatch::attach(sqlite3* db) {
    // An immutable file has no WAL index, and mapping one would create it.
    if (attached()) return;
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
        file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
        file->pMethods->xShmMap == nullptr) {
        return;
    }
    volatile void* region = nullptr;
    // Maps nothing new: with extend 0 this hands back the region SQLite already has.
    if (file->pMethods->xShmMap(file, 0, kWalIndexRegionSize, 0, &region) != SQLITE_OK ||
        region == nullptr) {
        return;
    }
    adopt(db, const_cast<void*>(region));
}

void CommitWatch::adopt(sqlite3* db, const void* header) {
    if (attached()) return;
    // Inside a transaction or a running statement, SQLite would report an older snapshot.
    if (sqlite3_get_autocommit(db) == 0 || statement_running(db)) return;
    switch (check_header(db, static_cast<const std::uint32_t*>(header))) {
        case Verdict::kAgrees:
            watch(header);
            return;
        case Verdict::kUndecided:
            if (++undecided_ < kMaxUndecided) return;
            break;
        case Verdict::kDiffers:
            break;
    }
    ask_sqlite(db);
}

void CommitWatch::ask_sqlite(sqlite3* db) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
        // Its result repeats the failed prepare's: the watch simply asks nothing.
        static_cast<void>(sqlite3_finalize(raw));
        return;
    }
    db_ = db;
    data_version_.reset(raw);
}

bool CommitWatch::current(CommitStamp* stamp) const {
    if (immutable_) {
        *stamp = CommitStamp{};
        return true;
    }
    if (data_version_ != nullptr) return current_from_sqlite(stamp);
    if (header_ == nullptr) return false;
    // SQLite writes the second copy, then the first; reading the first, then the second, a
    // commit in between shows as a difference.
    if (!settled_header(header_, stamp)) return false;
    return stamp->words[0] == kWalIndexVersion && header_byte(*stamp, kIsInitByte) == 1;
}

bool CommitWatch::current_from_sqlite(CommitStamp* stamp) const {
    // The pragma reads in a transaction of its own, which brings the pager's data version up to
    // every commit made so far by other connections; the pager's version also counts this
    // connection's own commits, which the pragma's does not.
    sqlite3_stmt* statement = data_version_.get();
    const StatementUse use(statement);
    if (sqlite3_step(statement) != SQLITE_ROW) return false;
    const auto others = static_cast<std::uint64_t>(sqlite3_column_int64(statement, 0));
    unsigned int pager = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_DATA_VERSION, &pager) != SQLITE_OK) {
        return false;
    }
    *stamp = CommitStamp{};
    stamp->words[0] = kAskedStamp;
    stamp->words[1] = static_cast<std::uint32_t>(others);
    stamp->words[2] = static_cast<std::uint32_t>(others >> 32);
    stamp->words[3] = pager;
    return true;
}

}  // namespace quorvel::service
