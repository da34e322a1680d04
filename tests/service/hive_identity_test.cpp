// The file at the hive's path is the hive: a process that has the hive open while it is
// removed or replaced never has a write acknowledged into the file that went, and its reads
// move to the file now there within kHiveIdentityCheckInterval.
#include "hive_identity.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

constexpr const char* kKey = "Software\\Identity";
constexpr int kWrites = 4;

struct Replacement {
    const char* label;
    // What is done to the hive's files under the running process.
    void (*apply)(const std::string& hive, const std::string& backup);
    // What the running process reads for "v" once the bound has passed; null: not checked.
    const char* read_after;
};

void remove_all(const std::string& hive, const std::string&) {
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((hive + suffix).c_str());
}
void restore_by_rename(const std::string& hive, const std::string& backup) {
    rename(backup.c_str(), hive.c_str());
    unlink((hive + "-wal").c_str());
    unlink((hive + "-shm").c_str());
}
void remove_wal(const std::string& hive, const std::string&) {
    unlink((hive + "-wal").c_str());
}

std::string status_text(LONG status) {
    return std::to_string(status);
}

TEST(HiveIdentityTest, NoWriteIsAcknowledgedIntoAHiveThatIsNoLongerAtItsPath) {
    const std::vector<Replacement> cases = {
        {"hive removed", remove_all, "<status 2>"},
        {"backup renamed over the hive", restore_by_rename, "old"},
        {"only the WAL removed", remove_wal, nullptr},
    };
    for (const Replacement& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        ScopedEnv env("QUORVEL_REGISTRY_DIR", dir.path().c_str());
        reset_service();
        const std::string hive = dir.file("user.hive");
        const std::string backup = dir.file("backup.hive");
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "v", "old"), ERROR_SUCCESS);
        reset_service();  // the last connection's close leaves the hive file whole
        write_file(backup, read_file(hive), 0600);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "v", "current"), ERROR_SUCCESS);
        reset_service();

        Child running = start_child([](int in, int out) -> std::string {
            HKEY held = 0;
            if (RegOpenKeyExA(HKEY_CURRENT_USER, kKey, 0, KEY_ALL_ACCESS, &held) != ERROR_SUCCESS ||
                get_string(HKEY_CURRENT_USER, kKey, "v") != "current") {
                return "cannot read the hive before";
            }
            send_line(out, "ready");
            read_line(in);
            for (int i = 0; i < kWrites; ++i) {
                const std::string name = "w" + std::to_string(i);
                send_line(out,
                          status_text(put_string(HKEY_CURRENT_USER, kKey, name.c_str(), "acked")));
            }
            // A handle found in the file that went names no key in the one now there.
            const BYTE data[] = {'h', 0};
            send_line(out, status_text(RegSetValueExA(held, "held", 0, REG_SZ, data, sizeof data)));
            RegCloseKey(held);
            std::this_thread::sleep_for(kHiveIdentityCheckInterval + std::chrono::milliseconds(50));
            send_line(out, get_string(HKEY_CURRENT_USER, kKey, "v"));
            return {};
        });
        ASSERT_EQ(read_line(running.from_child), "ready");
        c.apply(hive, backup);
        send_line(running.to_child, "go");
        std::vector<std::string> statuses;
        for (int i = 0; i < kWrites; ++i) statuses.push_back(read_line(running.from_child));
        const std::string held_status = read_line(running.from_child);
        const std::string read_after = read_line(running.from_child);
        EXPECT_EQ(finish_child(running), "");

        reset_service();
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "w" + std::to_string(i);
            if (statuses[i] != "0") continue;  // failing is allowed; losing is not
            EXPECT_EQ(get_string(HKEY_CURRENT_USER, kKey, name.c_str()), "acked")
                << name << " was acknowledged and is not in the hive at the path";
        }
        EXPECT_EQ(statuses[0], "0") << "the first write after the change was not made anew";
        EXPECT_EQ(held_status, status_text(ERROR_KEY_DELETED));
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, kKey, "held"), "<status 2>");
        if (c.read_after) {
            EXPECT_EQ(read_after, c.read_after);
        }
        reset_service();
    }
}

TEST(HiveIdentityTest, ABatchMadeInAHiveRemovedMeanwhileIsNotAcknowledged) {
    TempDir dir;
    ScopedEnv env("QUORVEL_REGISTRY_DIR", dir.path().c_str());
    reset_service();
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "v", "before"), ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, kKey, "b", "in the batch"), ERROR_SUCCESS);
    remove_all(dir.file("user.hive"), {});
    // Once the process may have noticed, the batch keeps its connection: a write in it is
    // refused, and none goes to a new hive file meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, kKey, "c", "later in the batch"),
              ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_REGISTRY_IO_FAILED);
    reset_service();
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kKey, "b"), "<status 2>");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kKey, "c"), "<status 2>");
    // The next write makes the hive anew.
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, kKey, "b", "after"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kKey, "b"), "after");
    reset_service();
}

}  // namespace
}  // namespace quorvel::service::testing
