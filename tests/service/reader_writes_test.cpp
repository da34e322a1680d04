// A process that only reads leaves the hive's files as it found them: the checkpoint SQLite
// runs when the last connection closes is the writers' to make.
#include <gtest/gtest.h>

#include <string>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using ReaderWritesTest = RegistryTest;

constexpr const char* kPath = "Software\\Readers";

TEST_F(ReaderWritesTest, ReaderClosingLastLeavesTheHiveAndItsWalAsTheyWere) {
    // A writer that ends without closing (run_in_child's children end in _exit) leaves its
    // commits in the WAL, not yet checkpointed.
    const std::string writer = run_in_child([] {
        for (int i = 0; i < 40; ++i) {
            if (put_string(HKEY_CURRENT_USER, kPath, ("v" + std::to_string(i)).c_str(),
                           std::string(400, 'w')) != ERROR_SUCCESS) {
                return std::string("write failed");
            }
        }
        return std::string();
    });
    ASSERT_EQ(writer, "");
    const std::string hive = user_hive();
    const std::string main_before = read_file(hive);
    const std::string wal_before = read_file(hive + "-wal");
    ASSERT_FALSE(wal_before.empty());

    const std::string reader = run_in_child([] {
        for (int i = 0; i < 40; ++i) {
            if (get_string(HKEY_CURRENT_USER, kPath, ("v" + std::to_string(i)).c_str()) !=
                std::string(400, 'w')) {
                return "value " + std::to_string(i) + " not read";
            }
        }
        // Closes every connection, the last one to the hive among them.
        reset_service();
        return std::string();
    });
    ASSERT_EQ(reader, "");
    EXPECT_TRUE(read_file(hive) == main_before) << "the main file changed";
    EXPECT_TRUE(read_file(hive + "-wal") == wal_before) << "the WAL changed";
    // And every value is still there for the next reader, from the WAL.
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, kPath, "v39"), std::string(400, 'w'));
}

}  // namespace
}  // namespace quorvel::service::testing
