// The read index describes the hive's files as a writer last left them: whatever else changes
// them in place (a copy written back over the hive with cat or cp -p, the WAL removed or written
// over), every read afterwards gives what SQLite gives, here and in a new process; and after
// what this service itself does to them (a checkpoint, a writer's exit, a restore), a new
// process is answered from the index again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "hive_identity.h"
#include "hive_schema.h"
#include "indexed_registry_test.h"
#include "quorvel_registry.h"
#include "read_index.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

constexpr const char* kKey = "Software\\QStamp";

// The value by path, as QuorvelRegQueryValueAt gives it, and whether the index gave it.
struct Read {
    std::string text;
    bool from_index = false;
};

Read read_by_path(const char* name) {
    BYTE data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    LONG status = 0;
    Read read;
    read.from_index =
        answer_from_read_index(HKEY_CURRENT_USER, kKey, name, &type, data, &size, &status);
    size = sizeof data;
    status = QuorvelRegQueryValueAt(HKEY_CURRENT_USER, kKey, name, &type, data, &size);
    if (status != ERROR_SUCCESS) {
        read.text = "<status " + std::to_string(status) + ">";
    } else {
        read.text.assign(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);
    }
    return read;
}

// Through a handle, which never consults the index: what SQLite holds.
std::string read_through_sqlite(const char* name) {
    return get_string(HKEY_CURRENT_USER, kKey, name);
}

// Empty when a read by path gives what SQLite gives.
std::string read_as_sqlite(const char* name) {
    const Read read = read_by_path(name);
    const std::string sqlite = read_through_sqlite(name);
    if (read.text == sqlite) return "";
    return "read \"" + read.text + "\"" + (read.from_index ? " from the index" : "") +
           ", SQLite holds \"" + sqlite + "\"";
}

// The file's bytes replaced in place, as cat or cp onto it does: the same inode.
std::string write_over(const std::string& path, const std::string& bytes) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return "cannot open " + path;
    const bool written = write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    close(fd);
    return written ? "" : "cannot write " + path;
}

timespec modified_at(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return info.st_mtim;
}

std::uint64_t changed_at(const std::string& path) {
    struct stat info {};
    stat(path.c_str(), &info);
    return std::uint64_t(info.st_ctim.tv_sec) * 1000000000u + std::uint64_t(info.st_ctim.tv_nsec);
}

class ReadIndexStampTest : public IndexedRegistryTest {
  protected:
    std::string wal() const { return user_hive() + "-wal"; }
    void remove_wal() {
        unlink(wal().c_str());
        unlink((user_hive() + "-shm").c_str());
    }
};

// A write in another process that ends without closing its connection (as a killed one
// does): its commit stays in the WAL, which no checkpoint has copied.
std::string write_and_die(const char* name, const std::string& value) {
    return run_in_child([&] {
        const LONG status = put_string(HKEY_CURRENT_USER, kKey, name, value);
        return status == ERROR_SUCCESS ? std::string() : "status " + std::to_string(status);
    });
}

// A write in another process that then closes its connection, the hive's last: SQLite
// checkpoints the WAL into the hive and empties it.
std::string write_and_close(const char* name, const std::string& value) {
    reset_service();
    return run_in_child([&] {
        const LONG status = put_string(HKEY_CURRENT_USER, kKey, name, value);
        reset_service();
        return status == ERROR_SUCCESS ? std::string() : "status " + std::to_string(status);
    });
}

// Each change leaves the hive holding "old" where the index was left holding "new", for a
// process that has been reading from the index and for a new one. Every write is another
// process's, so that no connection here writes the files as it closes.
TEST_F(ReadIndexStampTest, FilesChangedBehindTheServiceAreReadAsSQLiteReadsThem) {
    // What the hive's files were when the value was "old": its file once its writer had closed
    // (checkpointed, the WAL emptied), and its WAL with a later commit not yet checkpointed.
    struct Copies {
        std::string closed_hive;
        timespec closed_hive_modified{};
        std::string wal_with_old;
    };
    // The new value checkpointed into the hive by a writer's close, and read here again.
    auto checkpoint_and_read = [&](const std::string& name) -> std::string {
        const std::string wrote = write_and_close("Mark", name);
        if (!wrote.empty()) return wrote;
        return read_by_path(name.c_str()).from_index ? "" : "not read from the index";
    };
    const struct {
        const char* label;
        std::function<std::string(const std::string&, const Copies&)> change;
    } kChanges[] = {
        {"the hive written over in place by an older copy, its WAL removed",
         [&](const std::string& name, const Copies& copies) {
             const std::string checkpointed = checkpoint_and_read(name);
             if (!checkpointed.empty()) return checkpointed;
             remove_wal();
             return write_over(user_hive(), copies.closed_hive);
         }},
        {"the same, the copy's modification time kept (cp -p)",
         [&](const std::string& name, const Copies& copies) -> std::string {
             const std::string checkpointed = checkpoint_and_read(name);
             if (!checkpointed.empty()) return checkpointed;
             remove_wal();
             const std::string failed = write_over(user_hive(), copies.closed_hive);
             const timespec times[2] = {copies.closed_hive_modified, copies.closed_hive_modified};
             if (utimensat(AT_FDCWD, user_hive().c_str(), times, 0) != 0) return "cannot touch";
             return failed;
         }},
        {"the hive written over in place by an older copy, its WAL left",
         [&](const std::string& name, const Copies& copies) {
             const std::string checkpointed = checkpoint_and_read(name);
             if (!checkpointed.empty()) return checkpointed;
             return write_over(user_hive(), copies.closed_hive);
         }},
        {"the WAL removed, with the commit of the new value in it",
         [&](const std::string&, const Copies&) {
             remove_wal();
             return std::string();
         }},
        {"the WAL written over in place by its copy from before the new value",
         [&](const std::string&, const Copies& copies) {
             unlink((user_hive() + "-shm").c_str());
             return write_over(wal(), copies.wal_with_old);
         }},
    };
    int round = 0;
    for (const auto& change : kChanges) {
        SCOPED_TRACE(change.label);
        const std::string name = "V" + std::to_string(round++);
        Copies copies;
        ASSERT_EQ(write_and_close(name.c_str(), "old"), "");
        copies.closed_hive = read_file(user_hive());
        copies.closed_hive_modified = modified_at(user_hive());
        ASSERT_EQ(write_and_die("Other", name), "");
        copies.wal_with_old = read_file(wal());
        ASSERT_FALSE(copies.wal_with_old.empty());
        ASSERT_EQ(write_and_die(name.c_str(), "new"), "");
        // This process now trusts the index, which holds the new value.
        ASSERT_TRUE(read_by_path(name.c_str()).from_index);

        ASSERT_EQ(change.change(name, copies), "");
        // Within the time any reader takes to look at the hive again.
        usleep(2 * 1000 * kHiveIdentityCheckInterval.count());
        EXPECT_EQ(read_as_sqlite(name.c_str()), "") << "in the process that read before";
        EXPECT_EQ(run_in_child([&] {
                      reset_service();
                      // Else the change did not take the hive back, and tells nothing.
                      const std::string sqlite = read_through_sqlite(name.c_str());
                      if (sqlite != "old") return "SQLite holds " + sqlite;
                      return read_as_sqlite(name.c_str());
                  }),
                  "")
            << "in a new process";
        // And the next write leaves an index that holds what the hive holds.
        ASSERT_EQ(write_and_die("Other", "after"), "");
        EXPECT_EQ(run_in_child([&] {
                      reset_service();
                      const std::string wrong = read_as_sqlite(name.c_str());
                      if (!wrong.empty()) return wrong;
                      return read_by_path("Other").from_index ? std::string()
                                                              : "not answered from the index";
                  }),
                  "")
            << "after the next write";
        reset_service();
    }
}

// What this service itself does to the hive's files leaves an index that a new process is
// answered from.
TEST_F(ReadIndexStampTest, ChangesTheServiceMakesToTheFilesKeepTheIndexInUse) {
    const std::string backup = dir_.file("backup.hive");
    const struct {
        const char* label;
        std::function<std::string()> change;
        const char* value;  // of "V" afterwards
    } kChanges[] = {
        {"a checkpoint after 1,000 frames of the WAL",
         [&] {
             const std::uint64_t before = changed_at(user_hive());
             // Only a checkpoint writes the hive file: the commits stop once one has.
             for (int i = 0; i < 5000; ++i) {
                 if (put_string(HKEY_CURRENT_USER, kKey, "V", "commit " + std::to_string(i)) !=
                     ERROR_SUCCESS) {
                     return std::string("a commit failed");
                 }
                 if (changed_at(user_hive()) != before) return std::string();
             }
             return std::string("no checkpoint");
         },
         nullptr},
        {"a writer process's exit (its connection's checkpoint as it closes, the hive's last)",
         [&] {
             reset_service();
             return run_in_child([] {
                 const LONG status = put_string(HKEY_CURRENT_USER, kKey, "V", "by a writer");
                 // What the process's exit does to the service's connections.
                 reset_service();
                 return status == ERROR_SUCCESS ? std::string()
                                                : "status " + std::to_string(status);
             });
         },
         "by a writer"},
        {"a restore of a backup",
         [&] {
             if (put_string(HKEY_CURRENT_USER, kKey, "V", "backed up") != ERROR_SUCCESS ||
                 QuorvelRegBackupHive(HKEY_CURRENT_USER, backup.c_str()) != ERROR_SUCCESS ||
                 put_string(HKEY_CURRENT_USER, kKey, "V", "after the backup") != ERROR_SUCCESS) {
                 return std::string("cannot make the backup");
             }
             const LONG status = QuorvelRegRestoreHive(HKEY_CURRENT_USER, backup.c_str());
             return status == ERROR_SUCCESS ? std::string() : "status " + std::to_string(status);
         },
         "backed up"},
    };
    for (const auto& change : kChanges) {
        SCOPED_TRACE(change.label);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", "first"), ERROR_SUCCESS);
        ASSERT_TRUE(read_by_path("V").from_index);
        ASSERT_EQ(change.change(), "");
        const std::string expected = change.value ? change.value : read_through_sqlite("V");
        EXPECT_EQ(run_in_child([&] {
                      reset_service();
                      const Read read = read_by_path("V");
                      if (read.text != expected) return "read " + read.text;
                      return read.from_index ? std::string() : "not answered from the index";
                  }),
                  "")
            << "in a new process";
        // And here, once this process has looked at the files again.
        usleep(2 * 1000 * kHiveIdentityCheckInterval.count());
        const Read read = read_by_path("V");
        EXPECT_EQ(read.text, expected);
        EXPECT_TRUE(read.from_index) << "in this process";
    }
}

// A checkpoint that died between its mark and the stamp after it (a kill) leaves the mark,
// which excuses a hive file changed since the stamp for as long as a checkpoint may take: once
// that is over, the hive written over in place is noticed by writers and readers again.
TEST_F(ReadIndexStampTest, AMarkLeftByACheckpointThatDiedIsForgotten) {
    ASSERT_EQ(write_and_close("V", "old"), "");
    const std::string older = read_file(user_hive());
    ASSERT_EQ(write_and_close("V", "new"), "");
    ASSERT_TRUE(read_by_path("V").from_index);
    reset_service();
    ASSERT_EQ(run_in_child([&] {
                  ReadIndexWriter writer;
                  writer.stamp_files_of(user_hive());
                  const bool began =
                      writer.begin_checkpoint(read_index_path(user_hive(), false),
                                              identity_at(user_hive()), kHiveSchemaVersion);
                  // Gone before its end, as a killed process is: nothing else undoes the
                  // mark.
                  return began ? std::string() : std::string("not begun");
              }),
              "")
        << "the checkpoint did not begin";
    ASSERT_EQ(write_over(user_hive(), older), "");
    usleep(1000 * (kCheckpointMarkLife + 2 * kHiveIdentityCheckInterval).count());
    ASSERT_EQ(write_and_die("Other", "after"), "");
    EXPECT_EQ(run_in_child([&] {
                  reset_service();
                  const std::string sqlite = read_through_sqlite("V");
                  if (sqlite != "old") return "SQLite holds " + sqlite;
                  return read_as_sqlite("V");
              }),
              "");
}

}  // namespace
}  // namespace quorvel::service::testing
