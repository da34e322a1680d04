// Tells, without a system call, whether a hive has changed since a given moment.
//
// A read through SQLite costs several system calls (file locks, a size check) to learn what
// every connection can see for nothing: in WAL mode SQLite publishes the state of the last
// commit in the header of the WAL index, a file every process maps, and rewrites it on every
// commit before that commit returns (the layout is SQLite's documented WAL-index format). Two
// equal headers mean that no commit came in between, from any process; a header half written
// reads as two differing copies and counts as unknown.
//
// That layout is SQLite's to change. Before the header is trusted it is checked against what
// SQLite itself reports; a header that does not agree is never read again, and the watch asks
// SQLite for its data version on every read instead: slower, but still correct.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>

#include "sqlite_handles.h"

namespace quorvel::service {

struct CommitStamp {
    // The first copy of the header: version, change counter, page size, last frame, page
    // count, checksums and salts. Asked of SQLite instead, its data versions.
    std::array<std::uint32_t, 12> words{};

    // Of a stamp from the header: the frames the WAL holds, counted from its last start.
    std::uint32_t wal_frames() const { return words[4]; }

    bool operator==(const CommitStamp& other) const { return words == other.words; }
    bool operator!=(const CommitStamp& other) const { return !(*this == other); }
};

class CommitWatch {
  public:
    // Finds the WAL index of the connection's main file once SQLite has mapped it (after its
    // first read), and adopts it. Until then, and where SQLite keeps no shared index, there is
    // nothing to watch. Call it with none of the connection's statements running and no
    // transaction open, so that what SQLite reports is read fresh (see AttachAfterRead).
    void attach(sqlite3* db);
    // For a connection to a file that cannot change while it is open (SQLite's immutable
    // files, which have no WAL index): one stamp for as long as the connection lives.
    void attach_immutable() { immutable_ = true; }
    // Watches the WAL-index header at header (the start of the index's first region) when it
    // agrees with what SQLite reports of db; when it does not, asks db itself from now on.
    // Leaves the watch unattached, to be tried again, when a commit came in while it checked.
    void adopt(sqlite3* db, const void* header);
    // Watches a header unchecked: one a test made.
    void watch(const void* header) { header_ = static_cast<const std::uint32_t*>(header); }
    bool attached() const { return header_ != nullptr || data_version_ != nullptr || immutable_; }
    // Whether the header's layout was not the one expected, and SQLite is asked instead.
    bool asks_sqlite() const { return data_version_ != nullptr; }

    // The stamp of the last commit published; false when unknown (not attached, or a commit
    // being published just now).
    bool current(CommitStamp* stamp) const;

  private:
    bool current_from_sqlite(CommitStamp* stamp) const;
    void ask_sqlite(sqlite3* db);

    const std::uint32_t* header_ = nullptr;
    bool immutable_ = false;
    sqlite3* db_ = nullptr;
    Statement data_version_;
    // Checks that could not decide (a commit came in meanwhile) since the watch was made.
    int undecided_ = 0;
};

// Attaches a watch at the end of a read that was not watched. Declared before the read's
// statements, it runs after they are reset, when SQLite's answers are the hive's state now.
class AttachAfterRead {
  public:
    AttachAfterRead(CommitWatch& watch, sqlite3* db, bool wanted)
        : watch_(watch), db_(db), wanted_(wanted) {}
    ~AttachAfterRead() {
        if (wanted_) watch_.attach(db_);
    }
    AttachAfterRead(const AttachAfterRead&) = delete;
    AttachAfterRead& operator=(const AttachAfterRead&) = delete;

  private:
    CommitWatch& watch_;
    sqlite3* db_;
    bool wanted_;
};

}  // namespace quorvel::service
