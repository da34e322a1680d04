// A connection that reads keeps its read transaction from call to call while the hive shows no
// commit since. It must never hide a commit that has returned elsewhere, and it must let go
// when left unused, or no checkpoint could ever take the WAL past it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "quorvel_registry.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using KeptSnapshotTest = RegistryTest;

constexpr const char* kPath = "Software\\Kept";

std::string read_through(HKEY key, const char* name = "v") {
    char buffer[64] = {};
    DWORD size = sizeof buffer - 1;
    const LONG status =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    return status == ERROR_SUCCESS ? std::string(buffer)
                                   : "<status " + std::to_string(status) + ">";
}

// Checkpoints the whole WAL and empties it, as SQLite does only once no reader is left in it;
// waits up to five seconds for readers to go.
std::string truncate_wal(const std::string& hive) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open the hive";
    }
    sqlite3_busy_timeout(db, 5000);
    // A connection finds the WAL at its first read.
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        sqlite3_close(db);
        return "cannot read the hive";
    }
    int log = -1;
    int done = -1;
    const int result =
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    sqlite3_close(db);
    if (result != SQLITE_OK) return "checkpoint: " + std::string(sqlite3_errstr(result));
    return log == 0
               ? ""
               : "the WAL was not emptied: " + std::to_string(log) + " " + std::to_string(done);
}

// The reader sits idle with its snapshot while another process writes, checkpoints the WAL
// away (which waits for the reader to let go) and writes again into a WAL started afresh. The
// reader's next read sees the last write.
TEST_F(KeptSnapshotTest, IdleReaderLetsTheWalStartAgainAndSeesEveryCommit) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kPath, "v", "first"), ERROR_SUCCESS);
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kPath, 0, KEY_READ, &key), ERROR_SUCCESS);
    ASSERT_EQ(read_through(key), "first");
    // Other values too, so that the snapshot is read in beyond the cached value.
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPath, "absent"), "<status 2>");

    const std::string hive = user_hive();
    const std::string child = run_in_child([&] {
        if (put_string(HKEY_CURRENT_USER, kPath, "v", "second") != ERROR_SUCCESS) {
            return std::string("first write failed");
        }
        std::string error = truncate_wal(hive);
        if (!error.empty()) return error;
        return std::string(put_string(HKEY_CURRENT_USER, kPath, "v", "third") == ERROR_SUCCESS
                               ? ""
                               : "second write failed");
    });
    ASSERT_EQ(child, "");
    EXPECT_EQ(read_through(key), "third");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPath, "v"), "third");
    RegCloseKey(key);
}

// Commits by another process between reads that keep one snapshot: every read after a commit
// has returned sees it, whatever was read in the snapshot before.
TEST_F(KeptSnapshotTest, EveryReadSeesTheCommitsReturnedBeforeIt) {
    for (int round = 0; round < 20; ++round) {
        const std::string value = "round " + std::to_string(round);
        const std::string child = run_in_child([&] {
            return std::string(put_string(HKEY_CURRENT_USER, kPath, "v", value) == ERROR_SUCCESS
                                   ? ""
                                   : "write failed");
        });
        ASSERT_EQ(child, "") << round;
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPath, "v"), value) << round;
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPath, "v"), value) << round;
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Kept\\Missing", "v"), "<status 2>")
            << round;
    }
}

// Every kind of read after a commit elsewhere, each begun while the reader's snapshot from the
// read before is still kept.
TEST_F(KeptSnapshotTest, EveryKindOfReadSeesACommitMadeWhileItsSnapshotWasKept) {
    struct Case {
        const char* label;
        // What the other process adds, as "subkey" or a value name.
        const char* added;
        std::function<std::string(HKEY key)> read;
    };
    // Every name a listing gives, index by index; enumerate is RegEnumValueA or RegEnumKeyExA.
    auto names_listed = [](auto enumerate) {
        return [enumerate](HKEY key) {
            std::string names;
            for (DWORD i = 0;; ++i) {
                char name[64];
                DWORD length = sizeof name;
                if (enumerate(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                    ERROR_SUCCESS) {
                    return names;
                }
                names += std::string(name) + ";";
            }
        };
    };
    const auto value_names = names_listed(RegEnumValueA);
    const auto subkey_names = names_listed(RegEnumKeyExA);
    const std::vector<Case> cases = {
        {"a value read", "fresh", [](HKEY key) { return read_through(key, "fresh"); }},
        {"a key opened", "subkey",
         [](HKEY key) {
             HKEY sub = 0;
             const LONG status = RegOpenKeyExA(key, "Sub", 0, KEY_READ, &sub);
             if (status == ERROR_SUCCESS) RegCloseKey(sub);
             return std::to_string(status);
         }},
        {"values listed", "fresh", value_names},
        {"values listed from the second", "fresh",
         [](HKEY key) {
             char name[64];
             DWORD length = sizeof name;
             const LONG status =
                 RegEnumValueA(key, 1, name, &length, nullptr, nullptr, nullptr, nullptr);
             return status == ERROR_SUCCESS ? std::string(name) : std::to_string(status);
         }},
        {"subkeys listed", "subkey", subkey_names},
    };
    for (const Case& c : cases) {
        const std::string path = std::string(kPath) + "\\" + c.label;
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, path.c_str(), "a", "old"), ERROR_SUCCESS);
        HKEY key = 0;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        const std::string before = c.read(key);
        // A read that keeps the snapshot, just before the other process commits.
        EXPECT_EQ(read_through(key, "a"), "old") << c.label;
        ASSERT_EQ(run_in_child([&] {
                      const bool subkey = std::string(c.added) == "subkey";
                      const std::string where = subkey ? path + "\\Sub" : path;
                      return put_string(HKEY_CURRENT_USER, where.c_str(), subkey ? "v" : c.added,
                                        "new") == ERROR_SUCCESS
                                 ? std::string()
                                 : std::string("write failed");
                  }),
                  "")
            << c.label;
        EXPECT_NE(c.read(key), before) << c.label << ": the commit was not seen";
        RegCloseKey(key);
    }
}

// The timer that ends idle snapshots must not stand between calls of other threads: while one
// thread's write waits for another thread's batch, that batch goes on and ends, and the write
// then goes through, with a snapshot kept by a third thread all the while.
TEST_F(KeptSnapshotTest, AWriteWaitingForABatchOfThisProcessLetsTheBatchEnd) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kPath, "v", "first"), ERROR_SUCCESS);
    std::promise<void> release_reader;
    std::promise<std::string> reader_read;
    std::thread reader([&] {
        reader_read.set_value(get_string(HKEY_CURRENT_USER, kPath, "v"));
        release_reader.get_future().wait();
    });
    ASSERT_EQ(reader_read.get_future().get(), "first");

    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, kPath, "in batch", "x"), ERROR_SUCCESS);
    LONG waiting_write = -1;
    std::thread writer([&] { waiting_write = put_string(HKEY_CURRENT_USER, kPath, "w", "y"); });
    // Long enough for the writer to wait on the batch and for the timer to come round.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    const auto took = std::chrono::steady_clock::now() - before;
    writer.join();
    release_reader.set_value();
    reader.join();

    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_EQ(waiting_write, ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPath, "w"), "y");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPath, "in batch"), "x");
}

// A reader that calls often never goes idle, and so keeps a snapshot whenever a commit comes
// in: the WAL must still be checkpointed and started afresh while another thread writes
// without pause, as it is with readers that keep nothing, not grow with every write.
TEST_F(KeptSnapshotTest, BusyReaderLetsTheWalOfACeaselessWriterStartAgain) {
    constexpr int kWrites = 4000;
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kPath, "v", "first"), ERROR_SUCCESS);
    std::atomic<bool> writing{true};
    LONG failed = ERROR_SUCCESS;
    std::thread writer([&] {
        // About a page a write: unbounded, the WAL would pass 16 MB.
        std::string text(1000, 'w');
        for (int i = 0; i < kWrites && failed == ERROR_SUCCESS; ++i) {
            text.replace(0, 8, std::to_string(10000000 + i));
            failed = put_string(HKEY_CURRENT_USER, kPath, "w", text);
        }
        writing = false;
    });
    const std::string wal = user_hive() + "-wal";
    std::uintmax_t largest = 0;
    while (writing) {
        get_string(HKEY_CURRENT_USER, kPath, "v");
        std::error_code ignored;
        const std::uintmax_t size = std::filesystem::file_size(wal, ignored);
        if (!ignored && size > largest) largest = size;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    writer.join();
    EXPECT_EQ(failed, ERROR_SUCCESS);
    EXPECT_LT(largest, std::uintmax_t{16} << 20);
}

}  // namespace
}  // namespace quorvel::service::testing
