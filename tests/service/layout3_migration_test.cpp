// Hives made by the release whose hives were of layout 3 (fixtures/layout3-*.hive, made by
// fixtures/make-layout3-hives.py, which also wrote what that release listed in them): read as
// they are by a process that may not write them, taken to the current layout by the first one
// that may, and restored from a backup of that layout, with every key, class, write time,
// value and name as given listed as that release listed it.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hive_listing_dump.h"
#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using Layout3MigrationTest = RegistryTest;

constexpr uid_t kNobody = 65534;

// Both roots as listed now, or what failed.
std::string both_listings() {
    std::string error;
    std::string listing = listing_dump(HKEY_LOCAL_MACHINE, "HKLM", &error);
    if (error.empty()) listing += listing_dump(HKEY_CURRENT_USER, "HKCU", &error);
    return error.empty() ? listing : error;
}

std::string machine_part(const std::string& listing) {
    return listing.substr(0, listing.find("key HKCU\\"));
}

bool become_nobody() {
    return geteuid() != 0 ||
           (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
}

// The tables and indexes of the hive's schema, in order of name.
std::string schema_of(const std::string& hive) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT name FROM sqlite_schema ORDER BY name", -1, &statement, nullptr);
    std::string names;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        names += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        names += ";";
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return names;
}

constexpr const char* kCurrentSchema =
    "hive;keys;keys_by_parent;sqlite_autoindex_keys_1;value_heads;value_tails;";

TEST_F(Layout3MigrationTest, ReadAsItIsByAReaderAndTakenUpWholeByAWriter) {
    install_layout3_fixtures(machine_hive(), user_hive());
    if (geteuid() != 0) {
        chmod(machine_hive().c_str(), 0444);
        chmod(user_hive().c_str(), 0444);
    }
    const std::string machine_before = read_file(machine_hive());
    const std::string user_before = read_file(user_hive());
    const std::string expected = layout3_fixture_listing();
    ASSERT_FALSE(expected.empty());

    // Root reads as nobody, who may read the machine hive but no other user's hive; any other
    // user reads both hives, which the file modes keep it from writing.
    const bool user_hive_too = geteuid() != 0;
    const std::string reader = run_in_child([&]() -> std::string {
        if (!become_nobody()) return "cannot become nobody";
        std::string errors;
        std::string error;
        const std::string listed = user_hive_too
                                       ? both_listings()
                                       : listing_dump(HKEY_LOCAL_MACHINE, "HKLM", &error) + error;
        const std::string differs =
            first_difference(listed, user_hive_too ? expected : machine_part(expected));
        if (!differs.empty()) errors += "the reader lists otherwise, " + differs + "; ";
        // Asked by another spelling, and past the bytes a stored mask could cover.
        if (get_string(HKEY_LOCAL_MACHINE, "SOFTWARE\\FIXTURE3", "plain") != "plain text" ||
            get_string(HKEY_LOCAL_MACHINE, "software\\fixture3", std::string(63, 'A').c_str()) !=
                "63 lower-case letters") {
            errors += "a lookup by another spelling fails; ";
        }
        const BYTE data[] = {'x', 0};
        if (RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ, data, 2) != ERROR_ACCESS_DENIED) {
            errors += "wrote a hive it may not write; ";
        }
        return errors;
    });
    EXPECT_EQ(reader, "");
    EXPECT_TRUE(read_file(machine_hive()) == machine_before) << "the reader changed the file";
    EXPECT_TRUE(read_file(user_hive()) == user_before) << "the reader changed the file";
    EXPECT_EQ(layout_of(machine_hive()), "3");
    EXPECT_EQ(layout_of(user_hive()), "3");

    chmod(machine_hive().c_str(), 0644);
    chmod(user_hive().c_str(), 0644);
    reset_service();
    EXPECT_EQ(first_difference(both_listings(), expected), "");
    EXPECT_EQ(layout_of(machine_hive()), "5");
    EXPECT_EQ(layout_of(user_hive()), "5");
    EXPECT_EQ(schema_of(machine_hive()), kCurrentSchema);

    // A hive like any other from then on, in a new process too.
    const std::string big(5000, 'b');
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Fixture3\\Sizes", "size 901", big),
              ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Fixture3User\\Settings", "colour", "red"),
              ERROR_SUCCESS);
    reset_service();
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture3\\Sizes", "SIZE 901"), big);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Fixture3User\\Settings", "Colour"), "red");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture3", "plain"), "plain text");
}

// A reader that holds the hive of layout 3 open goes on reading it as it was while a writer
// takes it up, and reads it taken up once the writer commits again.
TEST_F(Layout3MigrationTest, ReaderHoldingTheOldHiveGoesOnReadingOnceAWriterTakesItUp) {
    install_layout3_fixtures(machine_hive(), user_hive());
    if (geteuid() != 0) chmod(machine_hive().c_str(), 0444);
    const std::string expected = lines_below(layout3_fixture_listing(), "HKLM\\Software");
    Child reader = start_child([&](int in, int out) -> std::string {
        if (!become_nobody()) return "cannot become nobody";
        native::RegistryKey software;
        if (software.open(HKEY_LOCAL_MACHINE, "Software") != ERROR_SUCCESS) return "not opened";
        std::string error;
        std::string errors;
        if (listing_dump(software.get(), "HKLM\\Software", &error) != expected) {
            errors += "listed otherwise before the step; ";
        }
        send_line(out, "read");
        read_line(in);
        if (listing_dump(software.get(), "HKLM\\Software", &error) != expected) {
            errors += "listed otherwise after the step; ";
        }
        // The writer's next commit shows within the time a reader takes to notice a new copy.
        for (int tries = 0; get_string(HKEY_LOCAL_MACHINE, "System", "after") != "the next commit";
             ++tries) {
            if (tries == 100) return errors + "the next commit is not seen";
            usleep(20000);
        }
        if (listing_dump(software.get(), "HKLM\\Software", &error) != expected) {
            errors += "listed otherwise after the next commit; ";
        }
        return errors + error;
    });
    ASSERT_EQ(read_line(reader.from_child), "read");
    chmod(machine_hive().c_str(), 0644);
    reset_service();
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture3", "Plain"), "plain text");
    EXPECT_EQ(layout_of(machine_hive()), "5");
    send_line(reader.to_child, "go");
    EXPECT_EQ(put_string(HKEY_LOCAL_MACHINE, "System", "after", "the next commit"), ERROR_SUCCESS);
    EXPECT_EQ(finish_child(reader), "");
}

// A backup of a hive of layout 3 restores into the current layout; and a file of the current
// layout whose stored name marks a byte of its fold that is no letter is not a sound hive.
TEST_F(Layout3MigrationTest, RestoreTakesABackupOfTheThirdLayoutUp) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Gone", "v", "current"), ERROR_SUCCESS);
    const std::string backup = dir_.file("layout3.backup");
    write_file(backup, read_file(std::string(QUORVEL_SERVICE_FIXTURES) + "/layout3-machine.hive"),
               0600);
    ASSERT_EQ(QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, backup.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(layout_of(machine_hive()), "5");
    std::string error;
    const std::string expected = layout3_fixture_listing();
    const std::string machine = listing_dump(HKEY_LOCAL_MACHINE, "HKLM", &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(first_difference(machine, machine_part(expected)), "");

    const std::string current = dir_.file("current.backup");
    ASSERT_EQ(QuorvelRegBackupHive(HKEY_LOCAL_MACHINE, current.c_str()), ERROR_SUCCESS);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(current.c_str(), &db), SQLITE_OK);
    // Bit 5 marks the "_" of "MIXED_9Z", which has no lower case.
    ASSERT_EQ(
        sqlite3_exec(db, "UPDATE value_heads SET name = 32 WHERE fold = CAST('MIXED_9Z' AS BLOB)",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    EXPECT_EQ(QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, current.c_str()), ERROR_BADDB);
    EXPECT_EQ(first_difference(listing_dump(HKEY_LOCAL_MACHINE, "HKLM", &error), machine), "");
}

}  // namespace
}  // namespace quorvel::service::testing
