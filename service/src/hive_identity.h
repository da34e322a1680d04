// Which file is the hive: the one at the hive's path, now.
//
// A hive can be removed or replaced (a reset, a restore by rename) while a process has it
// open. SQLite keeps reading and writing the file it opened, which is then no longer anybody's
// hive: its writes would vanish. So a connection remembers which file (device and inode) it
// opened, for the hive and its WAL, and:
// - before every commit, under the write lock, checks that those are still the files at the
//   paths; a commit into a file no longer there is refused (kHiveReplaced), and the call is
//   made again on a connection to the file now there;
// - on reads, looks at the paths at most once every kHiveIdentityCheckInterval (a monotonic
//   clock keeps the check off warm reads), so a reader sees a replaced hive within that time.
// Handles carry the generation of the hive file their key was found in: a key's row id means
// nothing in another file, so a handle from a replaced file names a removed key.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "hive_key.h"
#include "quorvel_registry.h"

namespace quorvel::service {

// A reader notices a replaced or removed hive within this time.
inline constexpr std::chrono::milliseconds kHiveIdentityCheckInterval{100};

// Never handed to a caller: the call is made again on the hive now at the path.
inline constexpr LONG kHiveReplaced = -2;

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool exists = false;

    bool operator==(const FileIdentity& other) const {
        return exists == other.exists && device == other.device && inode == other.inode;
    }
    bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};

// What is at path now (without following a symbolic link, without opening it).
FileIdentity identity_at(const std::string& path);

// Whether the hive file at path, and its WAL where there is one, is the effective user's and
// writable by no one else. Only such a hive's commits are all made by its owner's processes,
// which alone keep its read index: for any other hive no index may be trusted.
bool written_by_us_alone(const std::string& hive_path);

// What a hive's file and its WAL look like from outside, in the numbers a change to either
// moves: sizes, the WAL's inode, the hive's change time (ctime, which every write and every
// change of times or modes moves to now, and which no tool can set back) and the WAL's
// modification time. Not the WAL's ctime: SQLite run by root gives the WAL its hive's owner
// whenever it opens it, readers too, which moves its ctime and nothing else. A WAL written over
// gets a new mtime, or, kept by its copy (cp -p), the mtime of that copy, which is the current
// one only when nothing was written to the WAL after the copy was made. Zero for a file not
// there.
struct HiveFilesStamp {
    std::uint64_t hive_size = 0;
    std::uint64_t hive_changed_ns = 0;
    std::uint64_t wal_inode = 0;
    std::uint64_t wal_size = 0;
    std::uint64_t wal_modified_ns = 0;

    bool operator==(const HiveFilesStamp& other) const {
        return hive_size == other.hive_size && hive_changed_ns == other.hive_changed_ns &&
               wal_inode == other.wal_inode && wal_size == other.wal_size &&
               wal_modified_ns == other.wal_modified_ns;
    }
    bool operator!=(const HiveFilesStamp& other) const { return !(*this == other); }
};

// The hive file at hive_path and its WAL as they are now, from one look at each.
struct HiveFilesNow {
    FileIdentity hive;
    bool written_by_us_alone = false;  // as written_by_us_alone() says
    HiveFilesStamp stamp;
};
HiveFilesNow look_at_hive_files(const std::string& hive_path);

// Milliseconds of a coarse monotonic clock: cheap enough for every read (no system call).
inline std::int64_t monotonic_ms() {
    timespec now{};
#ifdef CLOCK_MONOTONIC_COARSE
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
#else
    clock_gettime(CLOCK_MONOTONIC, &now);
#endif
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The files one connection opened, and whether they are still the ones at their paths.
class HiveFileWatch {
  public:
    HiveFileWatch() = default;
    HiveFileWatch(std::string path, FileIdentity hive);
    // Notes the WAL the connection uses, once SQLite has opened it.
    void note_wal();
    // For a file opened immutable: notes whether a WAL and WAL index are beside it, so that a
    // writer who starts one (and so may change the file) sends the connection to open again.
    void note_companions();
    // Looks now.
    bool still_at_path() const;
    // The hive file the connection opened: the one at the path when still_at_path was true.
    const FileIdentity& file() const { return hive_; }
    // Whether the file itself is still at the path, whatever became of its WAL files.
    bool file_still_at_path() const { return identity_at(path_) == hive_; }
    // Whether the last look was less than the interval ago.
    bool looked_lately() const { return monotonic_ms() < next_look_ms_; }
    // Looks when the interval has passed since the last look; else assumes nothing changed.
    bool still_at_path_lately();

  private:
    std::string path_;
    std::string wal_path_;
    FileIdentity hive_;
    FileIdentity wal_;
    FileIdentity shm_;
    bool wal_noted_ = false;
    bool shm_noted_ = false;
    std::int64_t next_look_ms_ = 0;
};

// A number per hive file this process has opened, per hive: it moves on whenever a different
// file is found at the hive's path, or a connection finds that its file is no longer there.
std::uint64_t register_hive_file(HiveKind hive, const FileIdentity& file);
void forget_hive_file(HiveKind hive, std::uint64_t generation);

// Read on every call: constant-initialised, so no guard, and never destroyed.
// Each hive of its own file has its own: the machine's (which HKEY_CLASSES_ROOT shares), the
// user's and the default user's.
inline constexpr std::size_t kHiveFileKinds = 3;
inline std::size_t hive_file_slot(HiveKind hive) {
    if (hive == HiveKind::kUser) return 1;
    return hive == HiveKind::kDefaultUser ? 2 : 0;
}
inline std::atomic<std::uint64_t> hive_generations[kHiveFileKinds] = {{1}, {1}, {1}};
inline std::atomic<std::uint64_t>& hive_generation(HiveKind hive) {
    return hive_generations[hive_file_slot(hive)];
}
inline std::uint64_t current_hive_generation(HiveKind hive) {
    return hive_generation(hive).load(std::memory_order_acquire);
}

}  // namespace quorvel::service
