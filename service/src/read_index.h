// A hive's read index: its keys and small values in a hashed table in a file of the process's
// runtime folder, which readers in every process map read-only and search without a lock or a
// system call; only committing writers change it.
//
// What makes an answer from it exact:
// - The header holds a sequence number, odd while a writer changes the index. A writer takes
//   the index's lock (an open-file-description lock on a lock file beside it, released by the
//   kernel when the writer dies) once it holds SQLite's write lock, makes the number odd before
//   its commit, applies what it committed, and makes it even again. A reader trusts what it
//   found only when it read the same even number before and after: a commit that has returned
//   was made odd before it began, so no reader whose search ended after it is answered from
//   the index as it was. A writer that dies inside that span leaves the number odd, and the
//   next writer, finding it so under the lock, builds the index anew.
// - Entries are written before they are published and never changed in place; a bucket, the
//   only word a reader and a writer share, is replaced whole (atomically). A file is never
//   resized: a writer that needs room builds a new one, renames it over the index's name and
//   marks the old one retired, and readers that find it so map the name again.
// - Everything read from a mapping (offsets, lengths, counts) is checked against the
//   mapping's size before use, and every entry carries a checksum: a file written by anyone
//   else, torn or truncated, reads as a miss, never as a value and never past the mapping.
// - The header names the hive file (device and inode) it was built from: an index of a file
//   no longer at the hive's path is never consulted.
// - A file written over in place (a copy put back with cp or cat, a backup tool) keeps its
//   device and inode, so the header also holds a stamp of the hive's files (HiveFilesStamp:
//   sizes, the WAL's inode, change times) as they were when a writer last made the index hold
//   what they hold: after every commit, and after every checkpoint this service makes (both
//   change the files). A reader trusts the index only while its last look (when it maps the
//   index, and every kHiveIdentityCheckInterval) found the files as stamped; a writer that
//   finds them otherwise builds the index anew instead of changing it. Anything else that
//   writes the files moves their change times, which no tool can set back.
// A miss (not indexed, untrusted, any doubt) sends the read to SQLite, which is always right.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hive_identity.h"
#include "quorvel_registry.h"

namespace quorvel::service {

// Hives of this layout and later are written only by releases that keep their read index:
// an older release refuses to write them, and one that had the hive open before it was taken
// up finds its value tables renamed (hive_schema.h). No index is trusted for a hive of an
// earlier layout, nor for a hive that anyone but its owner may write (written_by_us_alone).
inline constexpr std::uint32_t kReadIndexFirstLayout = 4;
// kReadIndexFirstLayout, unless a test has set another.
std::uint32_t read_index_first_layout();
void set_read_index_first_layout(std::uint32_t layout);

// Values larger than this are not indexed: their reads go to SQLite. (Those that fit a value's
// own row in the hive, so that building the index reads no value's parts.)
inline constexpr std::uint32_t kMaxIndexedValueBytes = 900;

// How long a checkpoint may take the hive file from the index's stamp (read_index.cpp): a
// mark left by a checkpoint that died goes with it, and the hive file changed by anything
// else is then noticed again.
inline constexpr std::chrono::milliseconds kCheckpointMarkLife{2000};

// A read index as one process's reader sees it.
class ReadIndexReader {
  public:
    ReadIndexReader() = default;
    ~ReadIndexReader();
    ReadIndexReader(const ReadIndexReader&) = delete;
    ReadIndexReader& operator=(const ReadIndexReader&) = delete;

    // Maps the index at path, when it is one built from the hive file hive; false otherwise.
    bool map(const std::string& path, const FileIdentity& hive);
    void unmap();
    bool mapped() const { return base_ != nullptr; }
    // Whether a writer has put a new file in this one's place.
    bool retired() const;

    // The index's sequence number (see above), to be read before the hive's files are looked
    // at for look_at_files.
    std::uint64_t sequence() const;
    // Compares the index's stamp with the hive's files as they were looked at once the
    // sequence was sequence_before, and trusts the index (find) from then on only when they
    // match. kChanging: a writer changed the index meanwhile or is changing it, the trust it had
    // stays, and the look is to be made again soon.
    enum class FilesLook { kMatch, kMismatch, kChanging };
    FilesLook look_at_files(std::uint64_t sequence_before, const HiveFilesStamp& now) const;
    // Whether the last look that decided found the files as stamped.
    bool trusted() const { return files_match_.load(std::memory_order_acquire); }

    enum class Found { kValue, kMiss };
    // The value named folded_name of the key at folded_path (from the hive's root), when the
    // index holds it and may be trusted: its type, and its bytes in data (room for
    // kMaxIndexedValueBytes) with their count in *size.
    Found find(std::string_view folded_path, std::string_view folded_name, DWORD* type, BYTE* data,
               std::uint32_t* size) const;

  private:
    const unsigned char* base_ = nullptr;
    std::size_t length_ = 0;
    // Set by the looks, which the process's threads share; read by every find.
    mutable std::atomic<bool> files_match_{false};
};

// One writer's hold on a hive's read index, from before its commit to after it.
class ReadIndexWriter {
  public:
    // Everything the hive holds, for building the index anew: every value with its key's
    // folded path, its folded name, type and bytes. False when it could not be read.
    struct Contents {
        std::function<bool(const std::function<void(std::string_view, std::string_view, DWORD,
                                                    std::string_view)>& value)>
            scan;
    };

    ReadIndexWriter() = default;
    ~ReadIndexWriter();
    ReadIndexWriter(const ReadIndexWriter&) = delete;
    ReadIndexWriter& operator=(const ReadIndexWriter&) = delete;

    // Takes the index's lock (waiting for another writer's apply to end) and marks the index
    // as being changed. ERROR_SUCCESS also when there is no index yet; a failure means that a
    // commit now could leave readers an index they would trust wrongly: the commit must not
    // be made.
    //
    // The lock file stays open and the index mapped from one commit to the next (the lock
    // itself is held only from begin to finish), and are used again while they are still the
    // files at their names, as looked at under the lock: a new file put in the index's place by
    // another writer (which marks the old one retired), or anything else there, is opened and
    // mapped anew. A forked child never shares the lock file's open description with its
    // parent: its copy of the descriptor is replaced as it starts (a copy kept alive would keep
    // a lock its parent died holding, and every writer would wait for it), and a writer
    // inherited so opens the lock file anew.
    [[nodiscard]] LONG begin(const std::string& path, const FileIdentity& hive,
                             std::uint32_t layout);
    bool holding() const { return locked_; }
    // The hive file whose files the index's stamp describes (see the top of this file).
    void stamp_files_of(const std::string& hive_path) { hive_path_ = hive_path; }

    // Around a checkpoint of the hive, which changes its files but not what they hold:
    // begin_checkpoint tells whether the index's stamp matches the files before it, and when it
    // does, marks the index as having a checkpoint running (readers and writers then take a
    // hive file changed since the stamp, its WAL unchanged, for the checkpoint's doing);
    // end_checkpoint(restamp), after the checkpoint, stamps the index with the files as they
    // are then, when asked (else, when something else had changed the files, the index is left
    // for the next writer to build). Each takes the index's lock and lets go of it.
    bool begin_checkpoint(const std::string& path, const FileIdentity& hive, std::uint32_t layout);
    void end_checkpoint(bool restamp);
    // Said before finish when a checkpoint is to follow the commit: finish begins it (its
    // stamp holds, as finish has just made it), and checkpointing() tells whether it did.
    void checkpoint_follows() { checkpoint_follows_ = true; }
    bool checkpointing() const { return checkpointing_; }

    // The change list of the transaction about to begin starts empty and says nothing: a
    // commit whose changes were not all described builds the index anew. An operation that
    // describes every change it makes to keys and values says so with describe().
    void forget_changes();
    void describe() { described_ = true; }

    // What the commit changed, applied once it has been made: each value by its key's folded
    // path (from the hive's root) and its folded name. Keys themselves are not indexed: a key
    // made holds no values yet, and a key removed has each of its values removed.
    void put_value(std::string_view folded_path, std::string_view folded_name, DWORD type,
                   std::string_view bytes);
    void remove_value(std::string_view folded_path, std::string_view folded_name);
    // Anything a change list cannot say (a batch, a restore, values that could not be listed):
    // the index is built anew after the commit.
    void rebuild_needed() { undescribable_ = true; }

    // After a commit: applies the changes (or builds the index anew from contents, when they
    // do not fit, when the index was found untrusted, or when asked) and lets readers trust it
    // again. committed false (the commit failed) leaves the index untrusted for the next
    // writer to build anew. Lets go of the lock.
    void finish(bool committed, const Contents& contents);

  private:
    struct Change {
        bool put;
        DWORD type;
        std::string path;
        std::string name;
        std::string data;
    };
    // begin's first half: the lock taken and the index at path mapped, when there is one.
    LONG lock_and_map(const std::string& path, const FileIdentity& hive, std::uint32_t layout);
    bool apply_in_place();
    bool build(const Contents& contents);
    // Lets go of the lock, keeping the lock file open and the index mapped for the next commit.
    void release();
    // Lets go of everything: the lock, the lock file and the mapping.
    void close_files();
    void unmap();
    // Takes the lock through the lock file kept open, when it is still the one at its name;
    // false (nothing held, nothing kept) otherwise, or when the lock could not be taken.
    bool lock_kept_file(int* error);
    // The same without waiting: false at once while another holds the lock.
    bool try_lock_kept_file();
    // Keeps the mapping only while it is still the index at the path.
    void look_at_kept_mapping();

    std::string path_;
    std::string lock_path_;
    std::string hive_path_;
    FileIdentity hive_;
    std::uint32_t layout_ = 0;
    int lock_fd_ = -1;
    FileIdentity lock_file_;  // what lock_fd_ has open
    // Set in a forked child: lock_fd_ no longer has the lock file open.
    bool inherited_ = false;
    friend void forget_parents_lock_files();
    bool locked_ = false;
    unsigned char* base_ = nullptr;  // the current file, mapped for writing; null when none
    std::size_t length_ = 0;
    FileIdentity mapped_file_;  // what base_ maps
    bool rebuild_ = false;
    // Between begin_checkpoint and end_checkpoint: counted among the checkpoints running of
    // the file checkpointed_file_.
    bool checkpointing_ = false;
    FileIdentity checkpointed_file_;
    bool checkpoint_follows_ = false;
    bool described_ = false;
    bool undescribable_ = false;
    std::unique_ptr<std::vector<Change>> changes_;
};

// For tests: gives a header (a file's first 64 bytes) the check a writer gives it, so that a
// file made from a sound one by changing one number of its header differs from a sound one in
// that number alone.
void seal_read_index_header(unsigned char* header);

// Batches open on this thread, by hive file (hive_file_slot): its reads see the batch's
// changes, which no index holds.
inline thread_local int batches_on_thread[kHiveFileKinds] = {};
// Moves on when the service is reset (a test pointing it at new folders): readers map again.
inline std::atomic<std::uint64_t> read_index_epoch{0};

// QuorvelRegQueryValueAt's answer from the read index of the hive root names, with the path
// and value name as the caller gave them; false when the index cannot give it (see
// read_index_lookup.cpp), and the call must go to SQLite.
bool answer_from_read_index(HKEY root, LPCSTR sub_key, LPCSTR value_name, LPDWORD type, LPBYTE data,
                            LPDWORD data_size, LONG* status);

// The file name of the read index of the hive file at hive_path, in the trusted runtime folder
// for the hive (see read_index_place.cpp); empty when there is none.
std::string read_index_path(const std::string& hive_path, bool machine_hive);

}  // namespace quorvel::service
