// Tells, without a system call, whether a hive has changed since a given moment.
//
// A read through SQLite costs several system calls (file locks, a size check) to learn what
// every connection can see for nothing: in WAL mode SQLite publishes the state of the last
// commit in the header of the WAL index, a file every process maps, and rewrites it on every
// commit before that commit returns (the layout is SQLite's documented WAL-index format). Two
// equal headers mean that no commit came in between, from any process; a header half written
// reads as two differing copies and counts as unknown.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstdint>

namespace quorvel::service {

struct CommitStamp {
    // The first copy of the header: version, change counter, page size, last frame, page
    // count, checksums and salts.
    std::array<std::uint32_t, 12> words{};

    bool operator==(const CommitStamp& other) const { return words == other.words; }
    bool operator!=(const CommitStamp& other) const { return !(*this == other); }
};

class CommitWatch {
  public:
    // Finds the WAL index of the connection's main file once SQLite has mapped it (after its
    // first read); until then, and where SQLite keeps no shared index, there is nothing to
    // watch.
    void attach(sqlite3* db);
    // For a connection to a file that cannot change while it is open (SQLite's immutable
    // files, which have no WAL index): one stamp for as long as the connection lives.
    void attach_immutable() { immutable_ = true; }
    // Watches the WAL-index header at header (the start of the index's first region): what
    // attach finds, or one a test made.
    void watch(const void* header) { header_ = static_cast<const std::uint32_t*>(header); }
    bool attached() const { return header_ != nullptr || immutable_; }

    // The stamp of the last commit published; false when unknown (not attached, or a commit
    // being published just now).
    bool current(CommitStamp* stamp) const;

  private:
    const std::uint32_t* header_ = nullptr;
    bool immutable_ = false;
};

}  // namespace quorvel::service
