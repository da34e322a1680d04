// A batch meets a failing disk at each of its write and sync points in turn: it is stored
// whole or not at all, whatever the point, and the hive takes writes and batches again once
// the fault is lifted.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "fault_points.h"
#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

constexpr int kKeys = 6;

std::string key_path(int i) {
    return "Software\\batch\\k" + std::to_string(i);
}

// How many of the batch's values the hive holds, read afresh from its files.
int values_stored() {
    reset_service();
    int stored = 0;
    for (int i = 0; i < kKeys; ++i) {
        if (get_string(HKEY_CURRENT_USER, key_path(i).c_str(), "v") == "in the batch") ++stored;
    }
    return stored;
}

TEST(BatchFault, IsStoredWholeOrNotAtAllAtEveryFaultPoint) {
    constexpr int kMaxPoints = 200;
    int points_covered = 0;
    for (int point = 1; point <= kMaxPoints; ++point) {
        SCOPED_TRACE("ENOSPC from point " + std::to_string(point));
        TempDir dir;
        ScopedEnv env("QUORVEL_REGISTRY_DIR", dir.path().c_str());
        reset_service();
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, key_path(0).c_str(), "v", "before"), ERROR_SUCCESS);

        arm_faults(FaultPlan{point, ENOSPC, 0, false});
        LONG status = QuorvelRegBeginBatch(HKEY_CURRENT_USER);
        for (int i = 0; i < kKeys && status == ERROR_SUCCESS; ++i) {
            // Values of more than a page each, so that the batch spills before its commit.
            status = put_string(HKEY_CURRENT_USER, key_path(i).c_str(), "v", "in the batch");
            if (status == ERROR_SUCCESS) {
                status = put_string(HKEY_CURRENT_USER, key_path(i).c_str(), "pad",
                                    std::string(6000, 'p'));
            }
        }
        const LONG ended = QuorvelRegEndBatch(HKEY_CURRENT_USER, status == ERROR_SUCCESS);
        const bool stored = status == ERROR_SUCCESS && ended == ERROR_SUCCESS;
        const bool fault_met = points_passed() >= point;
        lift_faults();
        if (fault_met) ++points_covered;

        EXPECT_EQ(values_stored(), stored ? kKeys : 0);
        if (!stored) {
            EXPECT_EQ(get_string(HKEY_CURRENT_USER, key_path(0).c_str(), "v"), "before");
        }
        // The thread's batch is over either way: the hive takes writes and batches again.
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\after", "v", "x"), ERROR_SUCCESS);
        EXPECT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
        EXPECT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
        disarm_faults();
        reset_service();
        if (!fault_met) {
            EXPECT_TRUE(stored) << "failed with no fault";
            break;
        }
    }
    EXPECT_GT(points_covered, 2);
}

// A batch whose commit fails stores nothing: a handle opened inside it on a key it made names
// no key afterwards, not even the next key made, which takes that key's id.
TEST(BatchFault, AHandleToAKeyOfABatchWhoseCommitFailedNeverReachesAKeyMadeLater) {
    TempDir dir;
    ScopedEnv env("QUORVEL_REGISTRY_DIR", dir.path().c_str());
    reset_service();
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b", "v", "before"), ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    native::RegistryKey made;
    ASSERT_EQ(made.create(HKEY_CURRENT_USER, "Software\\b\\made"), ERROR_SUCCESS);
    arm_faults(FaultPlan{1, ENOSPC, 0, false});
    EXPECT_NE(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    lift_faults();
    disarm_faults();
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\b\\later", "v", "another key's"),
              ERROR_SUCCESS);
    EXPECT_EQ(get_string(made.get(), "", "v"), "<status 1018>");
    const BYTE data[] = {'x', 0};
    EXPECT_EQ(RegSetValueExA(made.get(), "w", 0, REG_SZ, data, 2), ERROR_KEY_DELETED);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\b\\later", "w"), "<status 2>");
    made.close();
    reset_service();
}

}  // namespace
}  // namespace quorvel::service::testing
