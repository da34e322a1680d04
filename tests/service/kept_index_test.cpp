// A writer keeps its hold on the read index (the lock file open, the index mapped) from one
// commit to the next: whatever happened to those files between two writes of one connection,
// every read after the second write gives it, here and in another process, and a forked child
// takes the lock for itself.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "hive_schema.h"
#include "indexed_registry_test.h"
#include "quorvel_registry.h"
#include "read_index.h"
#include "service_control.h"
#include "service_test_support.h"
#include "system_calls.h"

namespace quorvel::service::testing {
namespace {

constexpr const char* kKey = "Software\\QKept";

// The value by path, as QuorvelRegQueryValueAt gives it: from the index where it answers.
std::string read_by_path(const char* name) {
    BYTE data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    const LONG status = QuorvelRegQueryValueAt(HKEY_CURRENT_USER, kKey, name, &type, data, &size);
    if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
    return std::string(reinterpret_cast<const char*>(data), size > 0 ? size - 1 : 0);
}

bool answered_by_index(const char* name) {
    BYTE data[256];
    DWORD size = sizeof data;
    DWORD type = 0;
    LONG status = 0;
    return answer_from_read_index(HKEY_CURRENT_USER, kKey, name, &type, data, &size, &status);
}

// A write in another process, which keeps a hold of its own.
std::string write_elsewhere(const std::function<LONG()>& write) {
    return run_in_child([&] {
        const LONG status = write();
        return status == ERROR_SUCCESS ? std::string() : "status " + std::to_string(status);
    });
}

class KeptIndexTest : public IndexedRegistryTest {
  protected:
    void TearDown() override {
        chmod(index_dir_.c_str(), 0700);
        IndexedRegistryTest::TearDown();
    }
};

// Between two writes of this process's connection, the index's files change under it; after
// the second write, a read by path gives that write in this process (whose mapping may be of
// the file as it was) and in a new one.
TEST_F(KeptIndexTest, AWriteAfterTheIndexChangedUnderTheWriterIsReadEverywhere) {
    const auto rebuilt_by_another_process = [&] {
        // A batch's commit builds the index anew, renamed over the old one.
        return write_elsewhere([] {
            if (QuorvelRegBeginBatch(HKEY_CURRENT_USER) != ERROR_SUCCESS) return LONG{-1};
            const LONG status = put_string(HKEY_CURRENT_USER, kKey, "Other", "batch");
            const LONG ended = QuorvelRegEndBatch(HKEY_CURRENT_USER, 1);
            return status != ERROR_SUCCESS ? status : ended;
        });
    };
    const struct {
        const char* label;
        std::function<std::string()> change;
        // Whether this process reads (and so maps the index) before the change: a reader that
        // maps a file cut short under it is not safe, whatever the writer does; this one is
        // first, before anything here has mapped the index.
        bool read_here_before;
        // Whether the write leaves a sound index at the name, which a new process answers from.
        bool indexed_after;
    } kChanges[] = {
        {"the index cut short",
         // Inside the buckets: the header still reads as sound, the heap is gone.
         [&] { return truncate(index_file().c_str(), 8192) == 0 ? "" : "cannot cut the index"; },
         false, true},
        {"another process built the index anew", rebuilt_by_another_process, true, true},
        {"the index removed",
         [&] { return unlink(index_file().c_str()) == 0 ? "" : "cannot remove the index"; }, true,
         true},
        {"the index removed, and another process's write made a new one",
         [&] {
             if (unlink(index_file().c_str()) != 0) return std::string("cannot remove it");
             return write_elsewhere(
                 [] { return put_string(HKEY_CURRENT_USER, kKey, "Other", "elsewhere"); });
         },
         true, true},
        {"the index made writable by others",
         [&] { return chmod(index_file().c_str(), 0666) == 0 ? "" : "cannot chmod the index"; },
         true, true},
        // No index is kept in such a folder: a new process reads through SQLite.
        {"the index's folder made writable by others",
         [&] { return chmod(index_dir_.c_str(), 0777) == 0 ? "" : "cannot chmod the folder"; },
         true, false},
    };
    int round = 0;
    for (const auto& change : kChanges) {
        SCOPED_TRACE(change.label);
        const std::string before = "before " + std::to_string(round);
        const std::string after = "after " + std::to_string(round);
        ++round;
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", before), ERROR_SUCCESS);
        if (change.read_here_before) {
            ASSERT_EQ(read_by_path("V"), before);
            ASSERT_TRUE(answered_by_index("V")) << "this process maps the index";
        }

        ASSERT_EQ(change.change(), "");
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", after), ERROR_SUCCESS);
        // At once, well within the time a reader takes to look at the index's name again.
        EXPECT_EQ(read_by_path("V"), after) << "in this process";
        EXPECT_EQ(run_in_child([&] {
                      reset_service();
                      const std::string read = read_by_path("V");
                      if (read != after) return "read " + read;
                      if (answered_by_index("V") != change.indexed_after) {
                          return std::string(change.indexed_after ? "not " : "") +
                                 "answered from an index";
                      }
                      return std::string();
                  }),
                  "")
            << "in a new process";
        // The next round starts from a sound index in a folder of the owner's alone, with the
        // same connection.
        ASSERT_EQ(chmod(index_dir_.c_str(), 0700), 0);
    }
}

// A lock file removed and made again at its name between two writes: the connection's next
// commit locks the file now at the name, which other writers lock, not the one it kept open.
TEST_F(KeptIndexTest, ACommitLocksTheLockFileNowAtItsName) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", "first"), ERROR_SUCCESS);
    const std::string lock_file = index_file() + ".lock";
    ASSERT_EQ(unlink(lock_file.c_str()), 0);
    // Another writer's, made anew and held by it.
    const int other = open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(other, F_OFD_SETLK, &whole), 0);
    constexpr auto kHeld = std::chrono::milliseconds(300);
    std::thread holder([&] {
        std::this_thread::sleep_for(kHeld);
        struct flock unlock = whole;
        unlock.l_type = F_UNLCK;
        fcntl(other, F_OFD_SETLK, &unlock);
    });
    const auto start = std::chrono::steady_clock::now();
    const LONG status = put_string(HKEY_CURRENT_USER, kKey, "V", "second");
    const auto took = std::chrono::steady_clock::now() - start;
    holder.join();
    close(other);
    ASSERT_EQ(status, ERROR_SUCCESS);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              (kHeld - std::chrono::milliseconds(50)).count())
        << "the commit did not wait for the lock held on the file at the name";
    EXPECT_EQ(read_by_path("V"), "second");
}

// An unlock the kernel refuses: the lock goes all the same (the descriptor is closed), and the
// next commit opens the lock file anew.
TEST_F(KeptIndexTest, ALockThatCannotBeUnlockedIsLetGoOfByClosing) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", "first"), ERROR_SUCCESS);
    system_calls().fcntl_lock = [](int fd, int command, struct flock* lock) {
        // The index's lock is the only whole-file lock the service takes.
        if (command == F_OFD_SETLK && lock->l_type == F_UNLCK && lock->l_start == 0 &&
            lock->l_len == 0) {
            errno = EIO;
            return -1;
        }
        return fcntl(fd, command, lock);
    };
    const LONG stored = put_string(HKEY_CURRENT_USER, kKey, "V", "second");
    reset_system_calls();
    ASSERT_EQ(stored, ERROR_SUCCESS);
    const std::string lock_file = index_file() + ".lock";
    EXPECT_EQ(run_in_child([&] {
                  const int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
                  struct flock whole {};
                  whole.l_type = F_WRLCK;
                  whole.l_whence = SEEK_SET;
                  const bool free = fd >= 0 && fcntl(fd, F_OFD_SETLK, &whole) == 0;
                  return free ? "" : "the lock is still held";
              }),
              "");
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", "third"), ERROR_SUCCESS);
    EXPECT_EQ(read_by_path("V"), "third");
    EXPECT_TRUE(answered_by_index("V"));
}

// The lock file's descriptor that the parent's connection keeps is the parent's: a forked
// child's write waits for a lock held through it, as a writer of any other process does.
TEST_F(KeptIndexTest, AForkedChildWaitsForTheLockItsParentHolds) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", "parent"), ERROR_SUCCESS);
    const std::string lock_file = index_file() + ".lock";
    struct stat lock_info {};
    ASSERT_EQ(stat(lock_file.c_str(), &lock_info), 0);
    // The descriptor the parent's connection kept open: the lock taken through it is the one
    // that connection takes while it commits.
    int kept = -1;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (const dirent* entry = readdir(fds)) {
        struct stat info {};
        const int fd = std::atoi(entry->d_name);
        if (fd > 2 && fd != dirfd(fds) && fstat(fd, &info) == 0 &&
            info.st_dev == lock_info.st_dev && info.st_ino == lock_info.st_ino) {
            kept = fd;
        }
    }
    closedir(fds);
    ASSERT_GE(kept, 0) << "the writer keeps the lock file open";
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(kept, F_OFD_SETLK, &whole), 0);

    Child child = start_child([](int, int to_parent) -> std::string {
        const LONG status = put_string(HKEY_CURRENT_USER, kKey, "V", "child");
        send_line(to_parent, "written");
        return status == ERROR_SUCCESS ? "" : "status " + std::to_string(status);
    });
    pollfd written{child.from_child, POLLIN, 0};
    EXPECT_EQ(poll(&written, 1, 300), 0) << "the child's commit went ahead under its parent's lock";
    whole.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(kept, F_OFD_SETLK, &whole), 0);
    EXPECT_EQ(read_line(child.from_child), "written");
    EXPECT_EQ(finish_child(child), "");
    EXPECT_EQ(read_by_path("V"), "child");
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "V", "parent again"), ERROR_SUCCESS);
    EXPECT_EQ(read_by_path("V"), "parent again");
}

// A process forked by a writer that never calls in keeps no lock of the writer's: once the
// writer has died inside a commit, holding the index's lock, the next writer goes ahead.
TEST_F(KeptIndexTest, AForkedChildKeepsNoLockOfAWriterThatDied) {
    Child writer = start_child([](int, int to_parent) -> std::string {
        if (put_string(HKEY_CURRENT_USER, kKey, "V", "first") != ERROR_SUCCESS) return "no write";
        const pid_t idle = fork();
        if (idle == 0) {
            pause();
            _exit(0);
        }
        send_line(to_parent, std::to_string(idle));
        // Dies inside its next commit: the index marked and locked, the commit not yet synced.
        system_calls().sqlite_sync = [](const SqliteFile&, int) -> int { _exit(0); };
        put_string(HKEY_CURRENT_USER, kKey, "V", "never stored");
        return "the commit went on";
    });
    const pid_t idle = std::atoi(read_line(writer.from_child).c_str());
    ASSERT_GT(idle, 0);
    int status = 0;
    ASSERT_EQ(waitpid(writer.pid, &status, 0), writer.pid);

    Child next = start_child([](int, int) -> std::string {
        const LONG stored = put_string(HKEY_CURRENT_USER, kKey, "V", "next");
        return stored == ERROR_SUCCESS ? "" : "status " + std::to_string(stored);
    });
    pollfd reported{next.report, POLLIN, 0};
    const bool done = poll(&reported, 1, 5000) == 1;
    EXPECT_TRUE(done) << "the next writer waits for a lock of a process that died";
    if (!done) kill(next.pid, SIGKILL);
    kill(idle, SIGKILL);
    const std::string reported_by_next = finish_child(next);
    if (done) {
        EXPECT_EQ(reported_by_next, "");
    }
    // It died without a report, as it was made to.
    finish_child(writer);
    if (done) {
        EXPECT_EQ(read_by_path("V"), "next");
    }
}

}  // namespace
}  // namespace quorvel::service::testing
