// Batches: many calls on one hive stored together in one commit, or not at all, seen by no one
// else until then, and by the thread that makes them as they are made.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using BatchTest = RegistryTest;

LONG create(HKEY root, const char* path) {
    return native::RegistryKey().create(root, path);
}

// What another process reads meanwhile.
std::string seen_elsewhere(HKEY root, const char* path, const char* name) {
    return run_in_child([&]() -> std::string {
        reset_service();
        return "seen:" + get_string(root, path, name);
    });
}

TEST_F(BatchTest, StoresEverythingAtTheEndAndNothingBefore) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b", "v", "before"), ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b", "v", "in the batch"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b\\new", "n", "made"), ERROR_SUCCESS);
    // The batch's own thread sees its changes; another process sees none of them.
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b", "v"), "in the batch");
    EXPECT_EQ(seen_elsewhere(HKEY_CURRENT_USER, "Software\\b", "v"), "seen:before");
    EXPECT_EQ(seen_elsewhere(HKEY_CURRENT_USER, "Software\\b\\new", "n"), "seen:<status 2>");
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    EXPECT_EQ(seen_elsewhere(HKEY_CURRENT_USER, "Software\\b", "v"), "seen:in the batch");
    EXPECT_EQ(seen_elsewhere(HKEY_CURRENT_USER, "Software\\b\\new", "n"), "seen:made");
}

TEST_F(BatchTest, DiscardedLeavesTheHiveAndWhatThisThreadReadsAsBefore) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b\\old", "v", "before"), ERROR_SUCCESS);
    // Read once, so that the value and the key are cached outside the batch.
    ASSERT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\old", "v"), "before");

    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\old", "v"), "before");
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b\\old", "v", "changed"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\old", "v"), "changed");
    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\b\\old"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\old", "v"), "<status 2>");
    ASSERT_EQ(create(HKEY_CURRENT_USER, "Software\\b\\old"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\old", "v"), "<status 2>");
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b\\gone", "g", "x"), ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 0), ERROR_SUCCESS);

    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\old", "v"), "before");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\gone", "g"), "<status 2>");
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\b\\gone", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(seen_elsewhere(HKEY_CURRENT_USER, "Software\\b\\old", "v"), "seen:before");
}

// What the batch's thread lists follows its changes: no listing position outlives one.
TEST_F(BatchTest, ListingsInsideTheBatchSeeItsChanges) {
    for (const char* path : {"Software\\l\\a", "Software\\l\\b", "Software\\l\\c"}) {
        ASSERT_EQ(create(HKEY_CURRENT_USER, path), ERROR_SUCCESS);
    }
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\l", 0, KEY_READ, &key), ERROR_SUCCESS);
    auto name_at = [key](DWORD index) {
        char name[16] = "";
        DWORD length = sizeof name;
        const LONG status =
            RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        return status == ERROR_SUCCESS ? std::string(name)
                                       : "<status " + std::to_string(status) + ">";
    };
    EXPECT_EQ(name_at(0), "a");
    EXPECT_EQ(name_at(1), "b");
    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\l\\a"), ERROR_SUCCESS);
    EXPECT_EQ(name_at(1), "c");
    EXPECT_EQ(name_at(2), "<status 259>");
    RegCloseKey(key);
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 0), ERROR_SUCCESS);
}

TEST_F(BatchTest, ACallThatFailsLeavesTheRestOfTheBatch) {
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\b", "kept", "yes"), ERROR_SUCCESS);
    // Fails after making the first levels: none of them stays.
    const std::string too_long = "Software\\b\\level\\" + std::string(256, 'n');
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, too_long.c_str()), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(create(HKEY_LOCAL_MACHINE, "NotBelowTheRoot"), ERROR_ACCESS_DENIED);
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CLASSES_ROOT, 1), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\b", "kept"), "yes");
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\b\\level", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

// Users who may not open the machine hive read its published copy: a batch publishes at its
// end, as every commit does, and never before.
TEST_F(BatchTest, OtherUsersSeeAMachineBatchOnceItEnds) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to read as another user";
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\p", "v", "before"), ERROR_SUCCESS);
    auto read_as_nobody = [] {
        return run_in_child([]() -> std::string {
            reset_service();
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                return "cannot become nobody";
            }
            return "seen:" + get_string(HKEY_LOCAL_MACHINE, "Software\\p", "v");
        });
    };
    ASSERT_EQ(read_as_nobody(), "seen:before");
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\p", "v", "in the batch"), ERROR_SUCCESS);
    EXPECT_EQ(read_as_nobody(), "seen:before");
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_LOCAL_MACHINE, 1), ERROR_SUCCESS);
    EXPECT_EQ(read_as_nobody(), "seen:in the batch");
}

TEST_F(BatchTest, EachHiveAndThreadHasItsOwn) {
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_USERS), ERROR_SUCCESS);
    // The user's hive has its batch; the machine's works as always meanwhile.
    EXPECT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_INVALID_PARAMETER);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\m", "v", "at once"), ERROR_SUCCESS);
    EXPECT_EQ(seen_elsewhere(HKEY_LOCAL_MACHINE, "Software\\m", "v"), "seen:at once");
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\u", "v", "later"), ERROR_SUCCESS);
    // Another thread has no batch to end.
    LONG other = 0;
    std::thread([&] { other = QuorvelRegEndBatch(HKEY_CURRENT_USER, 1); }).join();
    EXPECT_EQ(other, ERROR_INVALID_PARAMETER);
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\u", "v"), "later");
}

TEST_F(BatchTest, ABatchNeverEndedIsDiscardedWithItsThread) {
    std::thread([] {
        QuorvelRegBeginBatch(HKEY_CURRENT_USER);
        put_string(HKEY_CURRENT_USER, "Software\\t", "v", "never ended");
    }).join();
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\t", "v"), "<status 2>");
    // The hive is free for the next writer.
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\t", "v", "stored"), ERROR_SUCCESS);
}

TEST_F(BatchTest, AForkedChildLeavesItsParentsBatchAlone) {
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\f", "v", "parent"), ERROR_SUCCESS);
    EXPECT_EQ(run_in_child([]() -> std::string {
                  // Not the child's batch; and its first call lets the parent's connection go.
                  if (QuorvelRegEndBatch(HKEY_CURRENT_USER, 1) != ERROR_INVALID_PARAMETER) {
                      return "the child ended its parent's batch";
                  }
                  return {};
              }),
              "");
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    EXPECT_EQ(seen_elsewhere(HKEY_CURRENT_USER, "Software\\f", "v"), "seen:parent");
}

TEST_F(BatchTest, RefusesWhatIsNoBatch) {
    EXPECT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_INVALID_PARAMETER);
    {
        native::RegistryKey key;
        ASSERT_EQ(key.create(HKEY_CURRENT_USER, "Software\\h"), ERROR_SUCCESS);
        EXPECT_EQ(QuorvelRegBeginBatch(key.get()), ERROR_INVALID_HANDLE);
        EXPECT_EQ(QuorvelRegEndBatch(key.get(), 1), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(QuorvelRegBeginBatch(0), ERROR_INVALID_HANDLE);
}

TEST_F(BatchTest, NotOnAHiveThisProcessMayNotWrite) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\r", "v", "x"), ERROR_SUCCESS);
    reset_service();
    EXPECT_EQ(run_in_child([this]() -> std::string {
                  if (geteuid() == 0 ? (setgid(65534) != 0 || setuid(65534) != 0)
                                     : chmod(machine_hive().c_str(), 0444) != 0) {
                      return "cannot take write access away";
                  }
                  const LONG status = QuorvelRegBeginBatch(HKEY_LOCAL_MACHINE);
                  if (status != ERROR_ACCESS_DENIED) return "status " + std::to_string(status);
                  return {};
              }),
              "");
}

// The name at index of a listing of key's values, or the status.
std::string value_name_at(HKEY key, DWORD index) {
    char name[64] = {};
    DWORD length = sizeof name;
    const LONG status =
        RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    return status == ERROR_SUCCESS ? std::string(name, length)
                                   : "<status " + std::to_string(status) + ">";
}

// One handle listed inside two threads' batches, each the first of its thread with as many
// changes: a step of the second batch gives what it would give on a fresh handle, never what
// the first one read ahead.
TEST_F(BatchTest, ListingThroughAHandleInsideAnotherThreadsBatchIsThatBatchsOwn) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b", "a", "committed"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b", "b", "committed"), ERROR_SUCCESS);
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\b", 0, KEY_READ, &key), ERROR_SUCCESS);
    const auto list_in_a_batch = [key](const char* added, DWORD from, DWORD to,
                                       std::string* listed) {
        ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b", added, "in a batch"), ERROR_SUCCESS);
        for (DWORD index = from; index <= to; ++index) *listed += value_name_at(key, index) + ";";
        ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 0), ERROR_SUCCESS);
    };
    std::string first;
    std::string second;
    std::thread([&] { list_in_a_batch("c", 0, 1, &first); }).join();
    std::thread([&] { list_in_a_batch("d", 2, 3, &second); }).join();
    EXPECT_EQ(first, "a;b;");
    EXPECT_EQ(second, "d;<status 259>;");
    RegCloseKey(key);
}

// A key made in a batch that is then rolled back never was: a handle opened on it inside the
// batch answers that it is gone, and never reaches a key made later, though the next key made
// takes the discarded key's id. Whether the batch is discarded or its thread ends inside it.
TEST_F(BatchTest, AHandleToAKeyOfADiscardedBatchNeverReachesAKeyMadeLater) {
    struct Case {
        const char* parent;
        bool left_open_by_its_thread;
    };
    for (const Case& c : {Case{"Software\\discarded", false}, Case{"Software\\left", true}}) {
        SCOPED_TRACE(c.parent);
        const std::string parent = c.parent;
        ASSERT_EQ(create(HKEY_CURRENT_USER, parent.c_str()), ERROR_SUCCESS);
        HKEY discarded = 0;
        const auto make_in_a_batch = [&] {
            ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
            ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (parent + "\\made").c_str(), 0, nullptr,
                                      REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &discarded,
                                      nullptr),
                      ERROR_SUCCESS);
            if (!c.left_open_by_its_thread) {
                ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 0), ERROR_SUCCESS);
            }
        };
        if (c.left_open_by_its_thread) {
            std::thread(make_in_a_batch).join();
        } else {
            make_in_a_batch();
        }
        const std::string later = parent + "\\later";
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, later.c_str(), "v", "another key's"),
                  ERROR_SUCCESS);
        EXPECT_EQ(get_string(discarded, "", "v"), "<status 1018>");
        const BYTE data[] = {'x', 0};
        EXPECT_EQ(RegSetValueExA(discarded, "w", 0, REG_SZ, data, 2), ERROR_KEY_DELETED);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, later.c_str(), "w"), "<status 2>");
        RegCloseKey(discarded);
    }
}

}  // namespace
}  // namespace quorvel::service::testing
