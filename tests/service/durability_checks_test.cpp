// The mechanisms that durability and coherence rest on, each checked where it would break:
// the syncs each acknowledged write and each new hive costs, warm reads that never reach
// SQLite, a WAL-index header caught half written, and hives that are short or not ours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "commit_watch.h"
#include "durability_support.h"
#include "fault_points.h"
#include "service_control.h"
#include "service_test_support.h"
#include "system_calls.h"

namespace quorvel::service::testing {
namespace {

class DurabilityChecksTest : public RegistryTest {
  protected:
    void TearDown() override {
        disarm_faults();
        RegistryTest::TearDown();
    }
};

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::size_t count_of(const std::vector<std::string>& calls, const std::string& prefix,
                     const std::string& end) {
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const auto& c) {
        return c.rfind(prefix, 0) == 0 && ends_with(c, end);
    }));
}

TEST_F(DurabilityChecksTest, EveryAcknowledgedWriteSyncsTheWal) {
    Acknowledged acknowledged;
    ASSERT_EQ(store(&acknowledged, "warm", "up"), ERROR_SUCCESS);
    arm_faults(FaultPlan{});
    for (int i = 0; i < 10; ++i) {
        record_calls(true);
        ASSERT_EQ(store(&acknowledged, "v" + std::to_string(i % 3), std::to_string(i)),
                  ERROR_SUCCESS);
        const std::vector<std::string> calls = recorded_calls();
        EXPECT_GE(count_of(calls, "sqlite_write ", "user.hive-wal"), 1u) << "write " << i;
        // The sync comes after the commit's last frame, before the call returns.
        ASSERT_FALSE(calls.empty());
        EXPECT_TRUE(calls.back().rfind("sqlite_sync ", 0) == 0 && ends_with(calls.back(), "-wal"))
            << "write " << i << " ended with " << calls.back();
    }
}

// The new file is synced before it gets its name, and the folder after.
void expect_created_durably(const std::vector<std::string>& calls, const std::string& directory,
                            const char* placing) {
    const auto placed = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) {
        return c.rfind(placing, 0) == 0 && ends_with(c, "/user.hive");
    });
    ASSERT_NE(placed, calls.end()) << "the hive was never " << placing;
    const auto file_synced = std::find_if(calls.begin(), placed, [&](const std::string& c) {
        return c.rfind("fsync ", 0) == 0 && c != "fsync " + directory;
    });
    EXPECT_NE(file_synced, placed) << "the new file is not synced before " << placing;
    const auto pwrite = std::find_if(
        calls.begin(), placed, [](const std::string& c) { return c.rfind("pwrite ", 0) == 0; });
    EXPECT_LT(pwrite - calls.begin(), file_synced - calls.begin()) << "synced before written";
    EXPECT_NE(std::find(placed, calls.end(), "fsync " + directory), calls.end())
        << "the folder is not synced after " << placing;
}

TEST_F(DurabilityChecksTest, NewHiveIsSyncedBeforeItIsLinkedAndItsFolderAfter) {
    arm_faults(FaultPlan{});
    record_calls(true);
    Acknowledged acknowledged;
    ASSERT_EQ(store(&acknowledged, "first", "value"), ERROR_SUCCESS);
    expect_created_durably(recorded_calls(), dir_.path(), "linkat ");
}

TEST_F(DurabilityChecksTest, HiveMadeUnderATemporaryNameIsSyncedBeforeItIsMoved) {
    arm_faults(FaultPlan{});
    // A file system without nameless files.
    system_calls().open = [](const char* path, int flags, mode_t mode) {
        if ((flags & O_TMPFILE) == O_TMPFILE) {
            errno = EOPNOTSUPP;
            return -1;
        }
        return ::open(path, flags, mode);
    };
    record_calls(true);
    Acknowledged acknowledged;
    ASSERT_EQ(store(&acknowledged, "first", "value"), ERROR_SUCCESS);
    expect_created_durably(recorded_calls(), dir_.path(), "renameat2 ");
    EXPECT_EQ(temporary_files(dir_.path()), std::vector<std::string>{});
}

std::atomic<int> sqlite_calls{0};

TEST_F(DurabilityChecksTest, WarmReadsNeverReachSqlite) {
    Acknowledged acknowledged;
    ASSERT_EQ(store(&acknowledged, "hot", "read again and again"), ERROR_SUCCESS);
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kDurableKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    char buffer[64];
    DWORD size = sizeof buffer;
    // The first read finds the WAL index, the second files the value under its stamp.
    for (int i = 0; i < 2; ++i) {
        size = sizeof buffer;
        ASSERT_EQ(
            RegQueryValueExA(key, "hot", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
    }
    // Every read transaction of SQLite takes a lock on the file and one on the WAL index.
    system_calls().sqlite_read = [](const SqliteFile& file, void* out, int length,
                                    sqlite3_int64 offset) {
        ++sqlite_calls;
        return file.real->pMethods->xRead(file.real, out, length, offset);
    };
    system_calls().sqlite_lock = [](const SqliteFile& file, int level) {
        ++sqlite_calls;
        return file.real->pMethods->xLock(file.real, level);
    };
    system_calls().sqlite_shm_lock = [](const SqliteFile& file, int offset, int count, int flags) {
        ++sqlite_calls;
        return file.real->pMethods->xShmLock(file.real, offset, count, flags);
    };
    sqlite_calls = 0;
    for (int i = 0; i < 100; ++i) {
        size = sizeof buffer;
        ASSERT_EQ(
            RegQueryValueExA(key, "hot", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
        ASSERT_STREQ(buffer, "read again and again");
    }
    EXPECT_EQ(sqlite_calls.load(), 0) << "warm reads went to SQLite";
    // A commit from another process is seen: the next read goes to SQLite.
    EXPECT_EQ(run_in_child([] {
                  reset_service();
                  return put_string(HKEY_CURRENT_USER, kDurableKey, "hot", "changed") ==
                                 ERROR_SUCCESS
                             ? std::string()
                             : std::string("child could not write");
              }),
              "");
    size = sizeof buffer;
    ASSERT_EQ(
        RegQueryValueExA(key, "hot", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
        ERROR_SUCCESS);
    EXPECT_STREQ(buffer, "changed");
    EXPECT_GT(sqlite_calls.load(), 0);
    RegCloseKey(key);
}

// The WAL-index header as SQLite lays it out: two copies of 48 bytes, version first, the
// "initialised" flag at byte 12.
struct FakeWalIndex {
    alignas(8) std::uint32_t words[24] = {};
    FakeWalIndex() {
        words[0] = 3007000;
        reinterpret_cast<unsigned char*>(words)[12] = 1;
        for (std::uint32_t i = 4; i < 12; ++i) words[i] = 1000 + i;  // counters and salts
        std::memcpy(words + 12, words, 48);
    }
};

TEST(CommitWatchTest, HalfWrittenWalIndexHeaderIsNeverAStamp) {
    FakeWalIndex index;
    CommitWatch watch;
    watch.watch(index.words);
    CommitStamp stamp;
    ASSERT_TRUE(watch.current(&stamp));
    const CommitStamp before = stamp;

    // A commit caught halfway: each word of the first copy, changed alone.
    for (int word = 0; word < 12; ++word) {
        FakeWalIndex torn;
        torn.words[word] ^= 0x40u;
        CommitWatch torn_watch;
        torn_watch.watch(torn.words);
        EXPECT_FALSE(torn_watch.current(&stamp)) << "first copy differs at word " << word;
        FakeWalIndex torn_second;
        torn_second.words[12 + word] ^= 0x40u;
        torn_watch.watch(torn_second.words);
        EXPECT_FALSE(torn_watch.current(&stamp)) << "second copy differs at word " << word;
    }
    // Equal copies of an index not initialised, or of another version, are no stamp either.
    FakeWalIndex unset;
    reinterpret_cast<unsigned char*>(unset.words)[12] = 0;
    reinterpret_cast<unsigned char*>(unset.words)[48 + 12] = 0;
    watch.watch(unset.words);
    EXPECT_FALSE(watch.current(&stamp));
    FakeWalIndex other_version;
    other_version.words[0] = other_version.words[12] = 3007001;
    watch.watch(other_version.words);
    EXPECT_FALSE(watch.current(&stamp));
    // A finished commit gives another stamp.
    FakeWalIndex later;
    later.words[4] = later.words[16] = 99;
    watch.watch(later.words);
    ASSERT_TRUE(watch.current(&stamp));
    EXPECT_NE(stamp, before);
}

std::uint32_t header_word(const std::string& bytes, std::size_t offset) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
           b[3];
}

// A hive whose checkpoint was killed after it had written the main file's first page: the
// header counts pages the file does not hold yet, the WAL holds them all.
TEST_F(DurabilityChecksTest, HiveWhoseCheckpointWasKilledReadsInFull) {
    Acknowledged acknowledged;
    const std::string made = run_in_child([&] {
        reset_service();
        Acknowledged mine;
        for (int i = 0; i < 150; ++i) {
            if (store(&mine, "many" + std::to_string(i), std::string(300, 'k')) != ERROR_SUCCESS) {
                return std::string("setup write failed");
            }
        }
        // Killed at the second write to the main file of the checkpoint that closing makes.
        system_calls().sqlite_write = [](const SqliteFile& file, const void* data, int length,
                                         sqlite3_int64 offset) {
            static int main_file_writes = 0;
            if ((file.open_flags & SQLITE_OPEN_MAIN_DB) != 0 && ++main_file_writes == 2) {
                kill(getpid(), SIGKILL);
            }
            return file.real->pMethods->xWrite(file.real, data, length, offset);
        };
        reset_service();
        return std::string("the checkpoint was not killed");
    });
    EXPECT_NE(made.find("signal 9"), std::string::npos) << made;
    for (int i = 0; i < 150; ++i) acknowledged["many" + std::to_string(i)] = std::string(300, 'k');

    const std::string main_file = read_file(user_hive());
    const std::uint32_t pages = header_word(main_file, 28);
    ASSERT_LT(main_file.size(), std::uint64_t{pages} * 4096) << "the main file is not short";
    ASSERT_TRUE(file_exists(user_hive() + "-wal"));
    EXPECT_EQ(sqlite_quick_check(user_hive(), dir_.file("scratch")), "ok");

    // A new process reads every value, and its writes work.
    EXPECT_EQ(run_in_child([&] {
                  reset_service();
                  std::string why;
                  for (const std::string& lost : lost_values(acknowledged)) why += lost + "; ";
                  if (put_string(HKEY_CURRENT_USER, kDurableKey, "after", "x") != ERROR_SUCCESS) {
                      why += "cannot write";
                  }
                  return why;
              }),
              "");
}

// A checkpoint on slow storage: while it has written the main file's first page and not yet
// the pages that extend the file, processes that start now and read a value find it.
TEST_F(DurabilityChecksTest, ProcessesStartedDuringASlowCheckpointReadEveryValue) {
    ASSERT_EQ(run_in_child([] {
                  reset_service();
                  Acknowledged mine;
                  for (int i = 0; i < 150; ++i) {
                      if (store(&mine, "many" + std::to_string(i), std::string(300, 's')) !=
                          ERROR_SUCCESS) {
                          return std::string("setup write failed");
                      }
                  }
                  // The child ends without closing its connection: the WAL stays as it is.
                  return std::string();
              }),
              "");
    static int started_fd = -1;
    static int go_fd = -1;
    const std::string hive = user_hive();
    Child checkpointer = start_child([&](int in, int out) -> std::string {
        started_fd = out;
        go_fd = in;
        // The checkpoint stops after the main file's first page until the readers are done;
        // each later page takes a while.
        system_calls().sqlite_write = [](const SqliteFile& file, const void* data, int length,
                                         sqlite3_int64 offset) {
            if ((file.open_flags & SQLITE_OPEN_MAIN_DB) != 0) {
                static bool announced = false;
                if (!announced) {
                    announced = true;
                    const int result = file.real->pMethods->xWrite(file.real, data, length, offset);
                    send_line(started_fd, "started");
                    (void)read_line(go_fd);
                    return result;
                }
                usleep(20000);
            }
            return file.real->pMethods->xWrite(file.real, data, length, offset);
        };
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, hive_vfs_name()) !=
            SQLITE_OK) {
            return "cannot open the hive";
        }
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        const int result =
            sqlite3_exec(db, "PRAGMA wal_checkpoint(PASSIVE)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return result == SQLITE_OK ? std::string() : std::string("the checkpoint failed");
    });
    ASSERT_EQ(read_line(checkpointer.from_child), "started");
    const std::string main_file = read_file(hive);
    EXPECT_LT(main_file.size(), std::uint64_t{header_word(main_file, 28)} * 4096)
        << "the checkpoint is not under way";
    int misread = 0;
    for (int reader = 0; reader < 6; ++reader) {
        const std::string name = "many" + std::to_string(reader * 25);
        if (run_in_child([&] {
                reset_service();
                const std::string read = get_string(HKEY_CURRENT_USER, kDurableKey, name.c_str());
                return read == std::string(300, 's') ? std::string() : read;
            }) != "") {
            ++misread;
        }
    }
    EXPECT_EQ(misread, 0) << "processes started during the checkpoint did not find the value";
    send_line(checkpointer.to_child, "go");
    EXPECT_EQ(finish_child(checkpointer), "");
}

// Files that are not ours, or are cut short with no WAL to explain it: refused before SQLite
// touches them, left byte for byte as they were, with no -wal or -shm made beside them.
TEST_F(DurabilityChecksTest, ForeignAndCutShortHivesAreLeftExactlyAsTheyWere) {
    // A real hive, checkpointed and closed, its WAL and index removed.
    Acknowledged acknowledged;
    for (int i = 0; i < 100; ++i) {
        ASSERT_EQ(store(&acknowledged, "v" + std::to_string(i), std::string(200, 'f')),
                  ERROR_SUCCESS);
    }
    reset_service();
    std::filesystem::remove(user_hive() + "-wal");
    std::filesystem::remove(user_hive() + "-shm");
    const std::string hive = read_file(user_hive());
    ASSERT_GT(hive.size(), 4096u * 3);

    struct Fixture {
        const char* name;
        std::string bytes;
    };
    std::string other_application = hive;
    other_application[71] = static_cast<char>(other_application[71] ^ 1);
    const Fixture fixtures[] = {{"another application id", other_application},
                                {"one page short", hive.substr(0, hive.size() - 4096)}};
    for (const Fixture& fixture : fixtures) {
        SCOPED_TRACE(fixture.name);
        reset_service();
        std::filesystem::remove(user_hive());
        write_file(user_hive(), fixture.bytes, 0600);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, kDurableKey, "v1"),
                  "<status " + std::to_string(ERROR_BADDB) + ">");
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, kDurableKey, "new", "x"), ERROR_BADDB);
        reset_service();
        EXPECT_TRUE(read_file(user_hive()) == fixture.bytes) << "the file was changed";
        EXPECT_FALSE(file_exists(user_hive() + "-wal"));
        EXPECT_FALSE(file_exists(user_hive() + "-shm"));
    }
}

}  // namespace
}  // namespace quorvel::service::testing
