// A disk that fills, fails or turns read-only under the service: at each write and sync point
// of a value write, of a checkpoint, of hive creation and of taking a hive of layout 3 or 4 up in
// turn, the call fails with a status, nothing acknowledged before is lost, and once the fault
// is lifted reads and writes work again in the same process and in a new one, with nobody
// touching the files.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "durability_support.h"
#include "fault_points.h"
#include "hive_listing_dump.h"
#include "quorvel.h"
#include "service_control.h"
#include "service_test_support.h"
#include "system_calls.h"

namespace quorvel::service::testing {
namespace {

struct ErrorKind {
    const char* name;
    int error;
};
constexpr ErrorKind kErrorKinds[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO}, {"EDQUOT", EDQUOT}, {"EROFS", EROFS}, {"EACCES", EACCES}};

// One operation under a fault: before() runs unfaulted (the state the fault meets), act() under
// the fault from the Nth point on, and returns whether the service acknowledged what it did.
struct Scenario {
    const char* name;
    std::function<void(Acknowledged*)> before;
    std::function<bool(Acknowledged*)> act;
};

// Each run starts from a registry of its own; runs stop once a fault point is beyond the
// operation's last.
void run_each_point(const Scenario& scenario, const ErrorKind& kind, int* points_covered) {
    constexpr int kMaxPoints = 400;
    for (int point = 1; point <= kMaxPoints; ++point) {
        SCOPED_TRACE(std::string(scenario.name) + ", " + kind.name + " from point " +
                     std::to_string(point));
        TempDir dir;
        ScopedEnv env("QUORVEL_REGISTRY_DIR", dir.path().c_str());
        reset_service();
        Acknowledged acknowledged;
        // The state the fault meets needs no durability: its syncs are skipped.
        system_calls().sqlite_sync = [](const SqliteFile&, int) { return SQLITE_OK; };
        scenario.before(&acknowledged);
        reset_system_calls();
        ASSERT_FALSE(::testing::Test::HasFatalFailure());

        arm_faults(FaultPlan{point, kind.error, 0, false});
        const bool acknowledged_now = scenario.act(&acknowledged);
        const int passed = points_passed();
        lift_faults();
        const bool fault_met = passed >= point;
        if (fault_met) ++*points_covered;
        if (!fault_met) {
            EXPECT_TRUE(acknowledged_now) << "failed with no fault";
        }

        // Nothing acknowledged is lost, now the disk is back, in this process...
        EXPECT_EQ(lost_values(acknowledged), std::vector<std::string>{});
        Acknowledged after = acknowledged;
        EXPECT_EQ(store(&after, "after", "written once the fault was lifted"), ERROR_SUCCESS);
        // ...and in a process that starts now.
        const std::string fresh = run_in_child([&] {
            reset_service();
            std::string why;
            for (const std::string& lost : lost_values(after)) why += lost + "; ";
            Acknowledged again = after;
            if (store(&again, "fresh", "from a new process") != ERROR_SUCCESS) {
                why += "a new process cannot write";
            }
            return why;
        });
        EXPECT_EQ(fresh, "");
        EXPECT_EQ(temporary_files(dir.path()), std::vector<std::string>{});
        disarm_faults();
        reset_service();
        if (!fault_met) return;
    }
    ADD_FAILURE() << scenario.name << " has more than " << kMaxPoints << " points";
}

void store_many(Acknowledged* acknowledged, int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(store(acknowledged, prefix + std::to_string(i),
                        std::string(200, static_cast<char>('a' + i % 26))),
                  ERROR_SUCCESS);
    }
}

const Scenario kScenarios[] = {
    {"value write", [](Acknowledged* a) { store_many(a, 20, "old"); },
     [](Acknowledged* a) {
         // One new value and one stored again with new text.
         const bool stored = store(a, "new", "a new value") == ERROR_SUCCESS;
         return store(a, "old3", "changed") == ERROR_SUCCESS && stored;
     }},
    // Closing the last connection checkpoints the WAL into the main file: the WAL holds
    // enough pages here that the checkpoint extends the file.
    {"checkpoint", [](Acknowledged* a) { store_many(a, 300, "many"); },
     [](Acknowledged*) {
         reset_service();
         return true;
     }},
    {"hive creation", [](Acknowledged*) {},
     [](Acknowledged* a) { return store(a, "first", "the hive's first value") == ERROR_SUCCESS; }},
    // The first write to a hive of layout 3 takes it up first, in the same call.
    {"taking a hive of layout 3 up",
     [](Acknowledged*) {
         const std::string directory = std::getenv("QUORVEL_REGISTRY_DIR");
         install_layout3_fixtures(directory + "/machine.hive", directory + "/user.hive");
     },
     [](Acknowledged* a) {
         return store(a, "first", "the first value after the step") == ERROR_SUCCESS;
     }},
    // Every key's path and value's name folded again, in the same call.
    {"taking a hive of layout 4 up",
     [](Acknowledged*) {
         const std::string directory = std::getenv("QUORVEL_REGISTRY_DIR");
         install_layout4_fixtures(directory + "/machine.hive", directory + "/user.hive");
     },
     [](Acknowledged* a) {
         return store(a, "first", "the first value after the step") == ERROR_SUCCESS;
     }},
};

TEST(IoFaultTest, EveryPointOfWritesCheckpointsAndCreationFailsCleanlyAndRecovers) {
    for (const Scenario& scenario : kScenarios) {
        for (const ErrorKind& kind : kErrorKinds) {
            int covered = 0;
            run_each_point(scenario, kind, &covered);
            EXPECT_GT(covered, 0) << scenario.name << " met no fault point";
            std::printf("[ faults   ] %s, %s: %d points failed in turn\n", scenario.name, kind.name,
                        covered);
        }
    }
}

}  // namespace
}  // namespace quorvel::service::testing

namespace quorvel::service::testing {
namespace {

using LibraryFaultTest = RegistryTest;

// Through the library's own exports: a write the disk refuses gives 0, the value before it
// stays, and the same call gives 1 once there is room again.
TEST_F(LibraryFaultTest, SetValueDataGivesZeroOnAFullDiskAndOneOnceThereIsRoom) {
    const QUORVEL_KEY user = GetReservedKey(QUORVEL_CURRENT_USER);
    ASSERT_EQ(SetValueData(user, "Software\\Full", "v", "before"), 1);
    for (const ErrorKind& kind : kErrorKinds) {
        SCOPED_TRACE(kind.name);
        arm_faults(FaultPlan{1, kind.error, 0, false});
        EXPECT_EQ(SetValueData(user, "Software\\Full", "v", "refused"), 0);
        EXPECT_EQ(SetValueData(user, "Software\\Full", "new", "refused"), 0);
        EXPECT_STREQ(GetValueData(user, "Software\\Full", "v"), "before");
        lift_faults();
        EXPECT_EQ(SetValueData(user, "Software\\Full", "other", "stored"), 1);
        EXPECT_STREQ(GetValueData(user, "Software\\Full", "v"), "before");
        disarm_faults();
    }
}

// The stored bytes of a value as a hive file holds them.
std::string stored_value(const std::string& file, const char* folded_path, const char* fold,
                         bool immutable) {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + file + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
    std::string found = "<cannot open>";
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        found = "<no value>";
        if (sqlite3_prepare_v2(db,
                               "SELECT hex(v.data) FROM value_heads AS v JOIN keys AS k ON"
                               " k.id = v.key WHERE k.path = CAST(?1 AS BLOB) AND"
                               " v.fold = CAST(?2 AS BLOB)",
                               -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(statement, 1, folded_path, -1, SQLITE_STATIC);
            sqlite3_bind_text(statement, 2, fold, -1, SQLITE_STATIC);
            if (sqlite3_step(statement) == SQLITE_ROW) {
                found = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return found;
}

// A commit acknowledged while its published copy could not be written: once there is room
// again, the copy that readers without write access read catches up without waiting for
// another commit of the machine hive.
TEST_F(LibraryFaultTest, APublishedCopyLeftBehindByAFullDiskCatchesUp) {
    const QUORVEL_KEY machine = GetReservedKey(QUORVEL_LOCAL_MACHINE);
    ASSERT_EQ(SetValueData(machine, "Software\\Copy", "v", "first"), 1);
    arm_faults(FaultPlan{});
    record_calls(true);
    ASSERT_EQ(SetValueData(machine, "Software\\Copy", "v", "second"), 1);
    const std::vector<std::string> calls = recorded_calls();
    record_calls(false);
    int publishing = 0;
    for (std::size_t i = 0; i < calls.size() && publishing == 0; ++i) {
        if (calls[i].find(".published") != std::string::npos) publishing = static_cast<int>(i) + 1;
    }
    ASSERT_GT(publishing, 0) << "no write of the published copy";
    arm_faults(FaultPlan{publishing, ENOSPC, 0, false});
    ASSERT_EQ(SetValueData(machine, "Software\\Copy", "v", "third"), 1);
    lift_faults();
    disarm_faults();
    const std::string hive = machine_hive();
    const std::string committed = stored_value(hive, "SOFTWARE\\COPY", "V", false);
    ASSERT_EQ(committed.find('<'), std::string::npos) << committed;
    // A new process of the hive's owner, reading only.
    reset_service();
    EXPECT_STREQ(GetValueData(machine, "Software\\Copy", "v"), "third");
    EXPECT_EQ(stored_value(hive + ".published", "SOFTWARE\\COPY", "V", true), committed);
}

// A hive of layout 3 on a disk that has no room for taking it up: a process that may write it
// still reads everything it holds, its writes are refused, and once there is room the next
// write takes it up whole.
TEST_F(LibraryFaultTest, AHiveOfLayout3ReadsOnAFullDiskAndIsTakenUpOnceThereIsRoom) {
    install_layout3_fixtures(machine_hive(), user_hive());
    const std::string expected = lines_below(layout3_fixture_listing(), "HKCU\\Software");
    ASSERT_FALSE(expected.empty());
    for (const ErrorKind& kind : kErrorKinds) {
        SCOPED_TRACE(kind.name);
        reset_service();
        arm_faults(FaultPlan{1, kind.error, 0, false});
        std::string error;
        const std::string listed = listing_dump(HKEY_CURRENT_USER, "HKCU", &error);
        EXPECT_EQ(error, "");
        EXPECT_EQ(first_difference(lines_below(listed, "HKCU\\Software"), expected), "");
        // Refused for what the disk did, not as if the user lacked the right.
        const LONG refused =
            put_string(HKEY_CURRENT_USER, "Software\\Fixture3User", "new", "refused");
        EXPECT_NE(refused, ERROR_SUCCESS);
        EXPECT_NE(refused, ERROR_ACCESS_DENIED);
        lift_faults();
        disarm_faults();
        EXPECT_EQ(layout_of(user_hive()), "3");
    }
    reset_service();
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Fixture3User", "new", "stored"),
              ERROR_SUCCESS);
    EXPECT_EQ(layout_of(user_hive()), "5");
    std::string error;
    const std::string listed = listing_dump(HKEY_CURRENT_USER, "HKCU", &error);
    EXPECT_EQ(error, "");
    EXPECT_NE(listed.find("value HKCU\\Software\\Fixture3User|6e6577|1|73746f72656400"),
              std::string::npos);
}

}  // namespace
}  // namespace quorvel::service::testing
