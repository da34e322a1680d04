// Every user reads the machine hive, and none can stop or stall its writers: the hive's own
// files are its owner's alone, readers without write access read its published copy without a
// lock, and a hive without a WAL a reader could use (shipped as one file, on read-only media) is
// read as it is.
//
// These tests make a user of their own (useradd, name starting qvident) and remove it again;
// they run only as root.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "hive_identity.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// Root writes the machine hive while children that have given up root read it, and each test
// compares what such a child saw with what was written. SetUp makes the account, and as_user
// starts a child that switches to it and then runs the test's body. Children report in two ways:
// lines over a pair of pipes keep them in step with the test while they run, and the text they
// return, empty for success, arrives through finish_child. Tests vary the files beside the hive,
// their modes and the mount they lie on. TearDown undoes mounts first, then the account.
class MachineReadersTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        // A skip returns from SetUp and the test body does not run, but TearDown still does;
        // made_user_ is false at this point, so no account is removed.
        if (geteuid() != 0) GTEST_SKIP() << "needs root to make a user";
        // At most 13 characters, and different for test processes running side by side unless
        // their ids agree in the last six digits.
        user_ = "qvident" + std::to_string(getpid() % 1000000);
        const std::string add =
            "useradd --no-create-home --shell /usr/sbin/nologin " + user_ + " >/dev/null 2>&1";
        const int added = std::system(add.c_str());
        // Removed in TearDown whenever it exists, also when useradd reported a failure.
        const passwd* entry = getpwnam(user_.c_str());
        made_user_ = entry != nullptr;
        if (added != 0 || entry == nullptr) GTEST_SKIP() << "useradd failed";
        // Copied out at once, because getpwnam returns storage that a later lookup may overwrite.
        uid_ = entry->pw_uid;
        gid_ = entry->pw_gid;
    }
    void TearDown() override {
        // Newest first, as a later mount may lie on an earlier one. MNT_DETACH lets go of a mount
        // even while something still has a file open on it.
        for (auto it = mounts_.rbegin(); it != mounts_.rend(); ++it)
            umount2(it->c_str(), MNT_DETACH);
        if (made_user_) {
            const std::string remove = "userdel " + user_ + " >/dev/null 2>&1";
            // An EXPECT, so that a failed userdel still lets the base class clean up.
            EXPECT_EQ(std::system(remove.c_str()), 0) << "userdel " << user_;
        }
        RegistryTest::TearDown();
    }

    // body runs in a child that has become the test's user.
    std::string as_user(const std::function<std::string(int, int)>& body, Child* started) {
        *started = start_child([&](int in, int out) -> std::string {
            // The order matters: after setuid the process has no right left to change its groups,
            // and without setgroups it would keep root's supplementary ones.
            if (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0) {
                return "cannot become the test's user";
            }
            return body(in, out);
        });
        // Nothing to report yet: the child is still running, and its text is collected later with
        // finish_child.
        return {};
    }
    // Runs the body to its end and returns its text. The references captured here stay valid
    // because finish_child is called before the function returns.
    std::string as_user(const std::function<std::string()>& body) {
        Child child;
        as_user([&](int, int) { return body(); }, &child);
        return finish_child(child);
    }

    // Mounts a tmpfs, or binds a folder, at a new folder; unmounted in TearDown.
    bool mount_here(const std::string& target, bool bind) {
        // The result is not checked; if the folder is missing, the mount below fails.
        mkdir(target.c_str(), 0755);
        // The bind case mounts dir_ at a folder inside dir_ itself, so what lies in dir_ shows up
        // a second time below target. Mode 0755 on the tmpfs lets the test's user enter it.
        const int mounted =
            bind ? mount(dir_.path().c_str(), target.c_str(), "none", MS_BIND, nullptr)
                 : mount("tmpfs", target.c_str(), "tmpfs", 0, "size=8m,mode=0755");
        if (mounted != 0) return false;
        // Recorded once the mount is in place, so TearDown does not try to unmount a folder that
        // was never mounted.
        mounts_.push_back(target);
        return true;
    }
    bool make_read_only(const std::string& target, bool bind) {
        // With MS_BIND the remount changes this one mount and the folder stays writable by its
        // other path; without it, the tmpfs itself becomes read-only.
        const unsigned long flags = MS_REMOUNT | MS_RDONLY | (bind ? MS_BIND : 0);
        // The kernel ignores source and type here; memcheck wants them readable all the same.
        return mount("none", target.c_str(), "none", flags, nullptr) == 0;
    }

    std::string user_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    bool made_user_ = false;
    std::vector<std::string> mounts_;
};

// Every byte of every file the user can open beside the hive, read-locked.
std::string hold_every_lock(const std::vector<std::string>& paths, int in, int out) {
    std::vector<int> held;
    for (const std::string& path : paths) {
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // Files the user may not open, or that do not exist, are passed over; the test is about
        // the locks that remain possible.
        if (fd < 0) continue;
        struct flock lock {};
        lock.l_type = F_RDLCK;
        lock.l_whence = SEEK_SET;  // l_len 0: to the end of every file, however far it grows
        // F_SETLK does not wait, so a lock that conflicts with another process is skipped instead
        // of hanging the child.
        if (fcntl(fd, F_SETLK, &lock) == 0) held.push_back(fd);
    }
    // Sent after the last lock is taken, so the writer starts against locks that are in place. The
    // child then waits for a line before it lets them go, as closing a descriptor drops the
    // process's record locks on that file.
    send_line(out, "holding " + std::to_string(held.size()));
    read_line(in);
    for (int fd : held) close(fd);
    return {};
}

TEST_F(MachineReadersTest, AUserHoldingEveryLockItCanTakeStopsNoWriterAndPinsNoWal) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Locks", "v", "0"), ERROR_SUCCESS);
    reset_service();
    const std::string hive = machine_hive();
    const std::vector<std::string> paths = {hive,
                                            hive + "-wal",
                                            hive + "-shm",
                                            hive + ".published",
                                            hive + ".publish-lock",
                                            hive + ".write-lock"};
    Child holder;
    as_user([&](int in, int out) { return hold_every_lock(paths, in, out); }, &holder);
    // rfind from position 0 tests the start of the line. A child that could not change user sends
    // no such line, so this also shows that the holder got as far as its locks.
    ASSERT_EQ(read_line(holder.from_child).rfind("holding ", 0), 0u);

    EXPECT_EQ(run_in_child([&]() -> std::string {
                  std::string errors;
                  for (int i = 1; i <= 3; ++i) {
                      const auto start = std::chrono::steady_clock::now();
                      const LONG status =
                          put_string(HKEY_LOCAL_MACHINE, "Software\\Locks", "v", std::to_string(i));
                      const auto took = std::chrono::steady_clock::now() - start;
                      if (status != ERROR_SUCCESS) errors += "write failed; ";
                      // A write held up by a lock would show either as a failure or as this delay.
                      if (took > std::chrono::seconds(2)) errors += "write waited; ";
                  }
                  // A checkpoint that must wait for every reader: no read mark holds it up.
                  sqlite3* db = nullptr;
                  sqlite3_open(hive.c_str(), &db);
                  sqlite3_busy_timeout(db, 2000);
                  // sqlite3_open does not read the file yet. This statement does, so the
                  // connection knows the database uses a WAL when the checkpoint is asked for.
                  sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr);
                  int log = -1;
                  int done = -1;
                  const int result = sqlite3_wal_checkpoint_v2(
                      db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
                  sqlite3_close(db);
                  // SQLite leaves log at -1 when the database is not in WAL mode, so a checkpoint
                  // that had nothing to act on counts as a failure too.
                  if (result != SQLITE_OK || log < 0) errors += "the WAL could not be emptied; ";
                  struct stat wal {};
                  // Looked at after the connection is closed; a WAL file that has gone is as good
                  // as an empty one.
                  if (stat((hive + "-wal").c_str(), &wal) == 0 && wal.st_size != 0) {
                      errors += "the WAL kept " + std::to_string(wal.st_size) + " bytes; ";
                  }
                  return errors;
              }),
              "");
    send_line(holder.to_child, "done");
    EXPECT_EQ(finish_child(holder), "");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Locks", "v"), "3");
}

TEST_F(MachineReadersTest, AUserReadingThePublishedCopySeesEachCommitWithinTheBound) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Published", "v", "0"), ERROR_SUCCESS);
    Child reader;
    as_user(
        [](int in, int out) -> std::string {
            // A handle held across copies: each copy is the same hive.
            HKEY key = 0;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Published", 0, KEY_READ, &key) !=
                ERROR_SUCCESS) {
                return "cannot open the key";
            }
            // One query for each line received; an empty string from read_line ends the loop.
            for (std::string line = read_line(in); !line.empty(); line = read_line(in)) {
                // The test sends its line after the write has returned, so by the end of this
                // sleep the commit is older than the check interval, with 30 ms to spare.
                std::this_thread::sleep_for(kHiveIdentityCheckInterval +
                                            std::chrono::milliseconds(30));
                char buffer[64] = {};
                // One byte of the zeroed buffer is held back, so the text is terminated whatever
                // the value's length.
                DWORD size = sizeof buffer - 1;
                const LONG status = RegQueryValueExA(key, "v", nullptr, nullptr,
                                                     reinterpret_cast<BYTE*>(buffer), &size);
                send_line(out,
                          status == ERROR_SUCCESS ? buffer : "<" + std::to_string(status) + ">");
            }
            RegCloseKey(key);
            return {};
        },
        &reader);
    for (int round = 1; round <= 3; ++round) {
        const std::string value = std::to_string(round);
        ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Published", "v", value), ERROR_SUCCESS);
        send_line(reader.to_child, "read");
        EXPECT_EQ(read_line(reader.from_child), value);
    }
    EXPECT_EQ(finish_child(reader), "");
}

struct HiveAsFound {
    const char* label;
    const char* removed[4];  // suffixes of the files taken away; null ends the list
    // At 0600 the test's user cannot open the hive itself and depends on the published copy; at
    // 0644 it can open the hive.
    mode_t hive_mode;
};

TEST_F(MachineReadersTest, AUserReadsTheMachineHiveWithOrWithoutItsWalFiles) {
    const std::vector<HiveAsFound> cases = {
        {"as its writers leave it", {nullptr}, 0600},
        {"shipped as one file", {"-wal", "-shm", ".published", nullptr}, 0644},
        {"its own WAL files gone, the copy kept", {"-wal", "-shm", nullptr}, 0600},
    };
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Shipped", "v", "for all"), ERROR_SUCCESS);
    reset_service();
    const std::string hive = machine_hive();
    // Both files are kept as bytes after the service is reset, so each case starts from the same
    // contents whatever the one before it removed or changed.
    const std::string pristine = read_file(hive);
    const std::string pristine_copy = read_file(hive + ".published");
    for (const HiveAsFound& c : cases) {
        SCOPED_TRACE(c.label);
        write_file(hive, pristine, c.hive_mode);
        write_file(hive + ".published", pristine_copy, 0644);
        // Runs to the null entry; the first case has that at once and loses no file.
        for (const char* const* suffix = c.removed; *suffix != nullptr; ++suffix) {
            unlink((hive + *suffix).c_str());
        }
        const std::string before = read_file(hive);
        EXPECT_EQ(as_user([]() -> std::string {
                      const std::string got =
                          get_string(HKEY_LOCAL_MACHINE, "Software\\Shipped", "v");
                      return got == "for all" ? "" : "read " + got;
                  }),
                  "");
        EXPECT_TRUE(read_file(hive) == before) << "the hive was changed";
        for (const char* const* suffix = c.removed; *suffix != nullptr; ++suffix) {
            // Reading must not bring the missing files back, as it might if the reader opened the
            // hive the way a writer does.
            EXPECT_FALSE(file_exists(hive + *suffix)) << *suffix << " was made";
        }
    }
}

struct Media {
    const char* label;
    bool bind;      // a read-only bind mount of a folder, else a tmpfs made read-only
    bool keep_wal;  // the -wal and -shm files left beside the hives
};

TEST_F(MachineReadersTest, EveryoneReadsHivesOnReadOnlyMedia) {
    const std::vector<Media> cases = {
        {"tmpfs, WAL files kept", false, true},
        {"tmpfs, hive files alone", false, false},
        {"bind mount, WAL files kept", true, true},
        {"bind mount, hive files alone", true, false},
    };
    int index = 0;
    for (const Media& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string target = dir_.file("media" + std::to_string(index++));
        // index has already been raised on the line above, so the third case uses media2 and
        // bound3. For a tmpfs the hives are written straight into the mount.
        const std::string files = c.bind ? dir_.file("bound" + std::to_string(index)) : target;
        // A tmpfs has to be mounted before the hives are written, or it would hide them; the bind
        // mount comes after, once the folder is filled.
        if (!c.bind && !mount_here(target, false)) GTEST_SKIP() << "cannot mount here";
        mkdir(files.c_str(), 0755);
        {
            ScopedEnv env("QUORVEL_REGISTRY_DIR", files.c_str());
            reset_service();
            ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Media", "v", "machine"),
                      ERROR_SUCCESS);
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Media", "v", "user"), ERROR_SUCCESS);
            reset_service();
        }
        // Done while the files can still be removed, before the mount is made read-only.
        if (!c.keep_wal) {
            for (const char* name : {"machine.hive", "user.hive"}) {
                unlink((files + "/" + name + "-wal").c_str());
                unlink((files + "/" + name + "-shm").c_str());
            }
        }
        if (c.bind && !mount_here(target, true)) GTEST_SKIP() << "cannot bind-mount here";
        ASSERT_TRUE(make_read_only(target, c.bind));
        // Cutting dir_'s path off files leaves "/bound3", so the hives are reached as
        // media2/bound3 below the bind mount. By their first path they would still be writable and
        // the case would test nothing.
        const std::string registry = c.bind ? target + files.substr(dir_.path().size()) : target;
        ScopedEnv env("QUORVEL_REGISTRY_DIR", registry.c_str());
        reset_service();
        EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Media", "v"), "machine");
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Media", "v"), "user");
        // Root passes over file modes but not over a read-only mount, so the refusal comes from
        // the medium.
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Media", "v", "x"), ERROR_ACCESS_DENIED);
        reset_service();
        EXPECT_EQ(as_user([]() -> std::string {
                      const std::string got =
                          get_string(HKEY_LOCAL_MACHINE, "Software\\Media", "v");
                      return got == "machine" ? "" : "read " + got;
                  }),
                  "");
        umount2(target.c_str(), MNT_DETACH);
        // Unmounted here and taken off the list, so TearDown does not unmount the same folder
        // again.
        mounts_.pop_back();
    }
}

// A user reading a hive shipped as one file (immutable, as nothing else can serve them) while
// its owner starts writing it, checkpoints included: every value read is one that was
// written, whole, and the reader goes on to the published copy with the handles it holds.
TEST_F(MachineReadersTest, AUserReadingAShippedHiveWhileItsOwnerWritesSeesOnlyWholeValues) {
    // 300 values of 2000 characters make 600000 characters in each batch, spread over many
    // database pages, so a read that mixed old and new pages has many places to show.
    constexpr int kValues = 300;
    constexpr std::size_t kLength = 2000;
    const auto write_all = [](char fill) {
        if (QuorvelRegBeginBatch(HKEY_LOCAL_MACHINE) != ERROR_SUCCESS) return false;
        bool written = true;
        for (int i = 0; i < kValues && written; ++i) {
            written =
                put_string(HKEY_LOCAL_MACHINE, "Software\\Big", ("v" + std::to_string(i)).c_str(),
                           std::string(kLength, fill)) == ERROR_SUCCESS;
        }
        // The batch is ended even when a write failed, with 0 in place of 1, so it is not left
        // open. The result is true if every write and the end succeeded.
        return QuorvelRegEndBatch(HKEY_LOCAL_MACHINE, written ? 1 : 0) == ERROR_SUCCESS && written;
    };
    ASSERT_TRUE(write_all('a'));
    reset_service();
    const std::string hive = machine_hive();
    for (const char* suffix : {"-wal", "-shm", ".published"}) unlink((hive + suffix).c_str());
    ASSERT_EQ(chmod(hive.c_str(), 0644), 0);
    Child reader;
    as_user(
        [](int, int out) -> std::string {
            // A handle held across the move from the hive to its published copy: the same hive.
            HKEY held = 0;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Big", 0, KEY_READ, &held) !=
                ERROR_SUCCESS) {
                // The test waits for this line before it writes, so it is sent on failure too; the
                // reason follows through finish_child.
                send_line(out, "reading");
                return "cannot open the key";
            }
            std::string seen = "a";
            bool told = false;
            for (int round = 0; seen.back() != 'j'; ++round) {
                for (int i = 0; i < kValues; ++i) {
                    const std::string got = get_string(HKEY_LOCAL_MACHINE, "Software\\Big",
                                                       ("v" + std::to_string(i)).c_str());
                    // Whole means the full length, one repeated letter, and a letter some batch
                    // wrote. The length is tested first, so got[0] is not looked at in an empty
                    // string.
                    if (got.size() != kLength ||
                        got.find_first_not_of(got[0]) != std::string::npos || got[0] < 'a' ||
                        got[0] > 'j') {
                        send_line(out, "reading");
                        return "round " + std::to_string(round) + " v" + std::to_string(i) + ": " +
                               got.substr(0, 40) + " (" + std::to_string(got.size()) + ")";
                    }
                    // Keeps each letter higher than the last one seen. Values in one round may
                    // come from different batches, and a batch may be missed altogether, so seen
                    // can read "acj".
                    if (got[0] > seen.back()) seen.push_back(got[0]);
                }
                // Told after one full round, so the owner's first new write finds the reader
                // already working from the shipped file.
                if (!told) send_line(out, "reading");
                told = true;
                // A reader stuck on the old file would otherwise loop for ever; this ends it and
                // names the letters it did see.
                if (round > 20000) return "never saw the last write; saw " + seen;
            }
            // Room for the 2000 characters and their terminator.
            char buffer[kLength + 1] = {};
            DWORD size = sizeof buffer;
            const LONG status = RegQueryValueExA(held, "v0", nullptr, nullptr,
                                                 reinterpret_cast<BYTE*>(buffer), &size);
            RegCloseKey(held);
            if (status != ERROR_SUCCESS) return "held handle: " + std::to_string(status);
            // The loop has already seen j by a separate read, so the handle opened before the
            // first write must give j as well and not the a it started from.
            return buffer[0] == 'j' ? "" : "held handle read " + std::string(buffer, 1);
        },
        &reader);
    ASSERT_EQ(read_line(reader.from_child), "reading");
    // Nine batches, b to j, each replacing all 300 values while the reader goes round.
    for (char fill = 'b'; fill <= 'j'; ++fill) ASSERT_TRUE(write_all(fill)) << fill;
    EXPECT_EQ(finish_child(reader), "");
}

}  // namespace
}  // namespace quorvel::service::testing
