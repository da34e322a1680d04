// A hive made by the service before names were upper-cased with the Unicode mapping and values
// kept in parts (fixtures/layout2-machine.hive, see fixtures/README.md): read as it is by a
// process that cannot write it, and taken to the current layout by one that can, with every
// value whole and every lookup folding the new way.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using MigrationTest = RegistryTest;

constexpr uid_t kNobody = 65534;
constexpr const char* kFixture = "Software\\Fixture";

// The text the fixture's script stored: "%s" over and over.
std::string text_of(std::size_t length) {
    std::string out;
    while (out.size() < length) out += "%s";
    out.resize(length);
    return out;
}

struct Expected {
    const char* path;  // below kFixture
    const char* name;
    std::string text;
};

// What both a reader of the old hive and a reader of the taken-up one find, asked in other
// spellings than the stored ones. Of "né" and "nÉ", the one written last; of "Café" and
// "CAFÉ", the one made first.
std::vector<Expected> found_either_way() {
    std::vector<Expected> expected = {
        {"", "PLAIN", "plain text"},
        {"", "N\xC3\x89", "upper E acute"},
        {"", "n\xC3\xA9", "upper E acute"},
        {"", "\xC5\xB8", "y diaeresis"},
        {"",
         "STRA\xC3\x9F"
         "E",
         "sharp s"},
        {"caf\xC3\xA9", "WHICH", "first created"},
        {"CAF\xC3\x89", "which", "first created"},
        {"\xD0\xBA\xD0\xbb\xD1\x8e\xD1\x87", "\xD0\x98\xD0\x9C\xD0\xAF", "cyrillic"},
    };
    for (const std::size_t size : {99, 999, 1999, 2099, 3999, 4095, 20000}) {
        expected.push_back({"SIZES", nullptr, text_of(size)});
    }
    return expected;
}

std::string check(const std::vector<Expected>& expected) {
    std::string errors;
    for (const Expected& e : expected) {
        const std::string path = std::string(kFixture) + (*e.path ? "\\" : "") + e.path;
        std::string name = e.name ? e.name : "size " + std::to_string(e.text.size());
        std::string got;
        const LONG status = get_bytes(HKEY_LOCAL_MACHINE, path.c_str(), name.c_str(), &got);
        if (status != ERROR_SUCCESS || got != e.text + std::string(1, '\0')) {
            errors += path + " " + name + ": status " + std::to_string(status) + ", " +
                      std::to_string(got.size()) + " bytes; ";
        }
    }
    return errors;
}

// The hive as the old service left it on disk: the file, and the WAL files it kept for
// readers who cannot make them.
void install_fixture(const std::string& hive) {
    write_file(hive, read_file(std::string(QUORVEL_SERVICE_FIXTURES) + "/layout2-machine.hive"),
               0644);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(hive.c_str(), &db), SQLITE_OK);
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    ASSERT_EQ(sqlite3_exec(db, "SELECT count(*) FROM keys", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

TEST_F(MigrationTest, HiveOfTheSecondLayoutIsReadAsItIsAndTakenUpByAWriter) {
    install_fixture(machine_hive());
    if (geteuid() != 0) chmod(machine_hive().c_str(), 0444);
    const std::string before = read_file(machine_hive());

    // A process that may only read it: the new folding already, the old hive left alone.
    const std::string reader = run_in_child([]() -> std::string {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return "cannot become nobody";
        }
        std::string errors = check(found_either_way());
        // Both spellings are still there to list, as the old hive has them.
        const std::string keys = subkeys_of(HKEY_LOCAL_MACHINE, kFixture);
        if (keys != "Caf\xC3\xA9;CAF\xC3\x89;Sizes;\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87;") {
            errors += "listed " + keys;
        }
        const BYTE data[] = {'x', 0};
        if (RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ, data, 2) != ERROR_ACCESS_DENIED) {
            errors += "wrote a hive it may not write; ";
        }
        return errors;
    });
    EXPECT_EQ(reader, "");
    EXPECT_EQ(read_file(machine_hive()), before);
    EXPECT_EQ(layout_of(machine_hive()), "2");

    // A process that may write it takes it up: the same answers, and the names that now fold
    // alike kept apart under a number.
    chmod(machine_hive().c_str(), 0644);
    reset_service();
    EXPECT_EQ(check(found_either_way()), "");
    EXPECT_EQ(layout_of(machine_hive()), "5");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, kFixture, "n\xC3\xA9 (2)"), "lower e acute");
    const std::string loser = std::string(kFixture) + "\\CAF\xC3\x89 (2)";
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, loser.c_str(), "which"), "second created");
    EXPECT_EQ(subkeys_of(HKEY_LOCAL_MACHINE, kFixture),
              "Caf\xC3\xA9;CAF\xC3\x89 (2);Sizes;\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87;");
    // And it is a hive like any other from then on.
    const std::string big = text_of(5000);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Fixture\\Sizes", "SIZE 20000", big),
              ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture\\sizes", "size 20000"), big);
    reset_service();
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture\\Sizes", "size 4095"),
              text_of(4095));
}

TEST_F(MigrationTest, ReaderOfTheOldHiveGoesOnReadingOnceAWriterTakesItUp) {
    install_fixture(machine_hive());
    if (geteuid() != 0) chmod(machine_hive().c_str(), 0444);
    Child reader = start_child([](int in, int out) -> std::string {
        if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return "cannot become nobody";
        }
        // A connection to the second layout, held across the writer's step to the third.
        HKEY fixture = 0;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFixture, 0, KEY_READ, &fixture) != 0) {
            return "not opened";
        }
        std::string errors = check(found_either_way());
        send_line(out, "read");
        read_line(in);
        errors += check(found_either_way());
        // The name the step gave the other of two values now folding alike.
        std::string got;
        if (get_bytes(fixture, "", "n\xC3\xA9 (2)", &got) != ERROR_SUCCESS) {
            errors += "the renamed value is not seen; ";
        }
        RegCloseKey(fixture);
        return errors;
    });
    ASSERT_EQ(read_line(reader.from_child), "read");
    chmod(machine_hive().c_str(), 0644);
    reset_service();
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, kFixture, "PLAIN"), "plain text");
    EXPECT_EQ(layout_of(machine_hive()), "5");
    send_line(reader.to_child, "go");
    EXPECT_EQ(finish_child(reader), "");
}

// A backup of a hive that nobody has taken up is of its layout: restoring it takes its content
// up in the restore's one transaction, and what comes back is a hive of the current layout
// that backs up and restores as any other.
TEST_F(MigrationTest, RestoreTakesABackupOfTheSecondLayoutUp) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Gone", "v", "current"), ERROR_SUCCESS);
    const std::string old_backup = dir_.file("layout2.backup");
    write_file(old_backup,
               read_file(std::string(QUORVEL_SERVICE_FIXTURES) + "/layout2-machine.hive"), 0600);
    ASSERT_EQ(QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, old_backup.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(layout_of(machine_hive()), "5");
    auto restored_as_taken_up = [] {
        std::string errors = check(found_either_way());
        if (get_string(HKEY_LOCAL_MACHINE, kFixture, "n\xC3\xA9 (2)") != "lower e acute") {
            errors += "the value renamed apart; ";
        }
        const std::string loser = std::string(kFixture) + "\\CAF\xC3\x89 (2)";
        if (get_string(HKEY_LOCAL_MACHINE, loser.c_str(), "which") != "second created") {
            errors += "the key renamed apart; ";
        }
        if (get_string(HKEY_LOCAL_MACHINE, "Software\\Gone", "v") != "<status 2>") {
            errors += "a key from before the restore; ";
        }
        return errors;
    };
    EXPECT_EQ(restored_as_taken_up(), "");
    HKEY classes = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Classes", 0, KEY_READ, &classes),
              ERROR_SUCCESS);
    if (classes) RegCloseKey(classes);

    const std::string new_backup = dir_.file("current-layout.backup");
    ASSERT_EQ(QuorvelRegBackupHive(HKEY_LOCAL_MACHINE, new_backup.c_str()), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Fixture\\Sizes", "size 20000", "short"),
              ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, new_backup.c_str()), ERROR_SUCCESS);
    EXPECT_EQ(restored_as_taken_up(), "");
    reset_service();
    EXPECT_EQ(restored_as_taken_up(), "");
}

// Names an older hive held that already end in a number are theirs to keep: a name the step
// gives to the other of two names now folding alike is never one that another key or value of
// the same key still holds.
TEST_F(MigrationTest, NameGivenToTheOtherOfTwoNamesFoldingAlikeIsNeverAnExistingOne) {
    install_fixture(machine_hive());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(machine_hive().c_str(), &db), SQLITE_OK);
        int persist = 1;
        sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // Beside "né" and "nÉ", a value "né (2)" written before both; beside "Café" and
        // "CAFÉ", a key "CAFÉ (2)" made after both. Strings with their zero byte.
        const char* sql =
            "INSERT INTO vals(key, fold, name, type, data, written)"
            " SELECT id, CAST('n' || x'c3a9' || ' (2)' AS BLOB), CAST('n' || x'c3a9' || ' (2)'"
            " AS BLOB), 1, CAST('own value' || x'00' AS BLOB), 1 FROM keys"
            " WHERE path = CAST('software\\fixture' AS BLOB);"
            "INSERT INTO keys(id, parent, name, path, class, written)"
            " SELECT (SELECT max(id) FROM keys) + 1, id, CAST('CAF' || x'c389' || ' (2)' AS BLOB),"
            " CAST('software\\fixture\\caf' || x'c389' || ' (2)' AS BLOB), x'', NULL FROM keys"
            " WHERE path = CAST('software\\fixture' AS BLOB);"
            "INSERT INTO vals(key, fold, name, type, data, written)"
            " SELECT max(id), CAST('which' AS BLOB), CAST('which' AS BLOB), 1,"
            " CAST('own key' || x'00' AS BLOB), NULL FROM keys;";
        char* error = nullptr;
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << error;
        sqlite3_close(db);
    }
    const std::string own_key = std::string(kFixture) + "\\CAF\xC3\x89 (2)";
    const auto own_names_read = [&] {
        return get_string(HKEY_LOCAL_MACHINE, kFixture, "n\xC3\xA9 (2)") + "; " +
               get_string(HKEY_LOCAL_MACHINE, own_key.c_str(), "which");
    };
    // A process that may only read the old hive finds each under its own name...
    if (geteuid() != 0) chmod(machine_hive().c_str(), 0444);
    const std::string reader = run_in_child([&]() -> std::string {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return "cannot become nobody";
        }
        return own_names_read();
    });
    EXPECT_EQ(reader, "own value; own key");
    // ...and so does every process once the hive is taken up, the others under a free number.
    chmod(machine_hive().c_str(), 0644);
    reset_service();
    EXPECT_EQ(own_names_read(), "own value; own key");
    EXPECT_EQ(layout_of(machine_hive()), "5");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, kFixture, "n\xC3\xA9 (3)"), "lower e acute");
    const std::string loser = std::string(kFixture) + "\\CAF\xC3\x89 (3)";
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, loser.c_str(), "which"), "second created");
}

std::string repeated(const char* piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A key or value of the older hive below HKLM\Software\Fixture, as that layout stored it
// (folded to lower case in ASCII only, which leaves these names as they are).
void add_old_names(sqlite3* db, const std::vector<std::string>& keys,
                   const std::vector<std::string>& values) {
    const std::string fixture = "software\\fixture";
    for (const std::string& name : keys) {
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO keys(id, parent, name, path, class, written)"
                                     " SELECT (SELECT max(id) FROM keys) + 1, id, ?1, ?2, x'', 1"
                                     " FROM keys WHERE path = ?3",
                                     -1, &raw, nullptr),
                  SQLITE_OK);
        const std::string path = fixture + "\\" + name;
        sqlite3_bind_blob(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(raw, 2, path.data(), static_cast<int>(path.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(raw, 3, fixture.data(), static_cast<int>(fixture.size()),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(raw), SQLITE_DONE);
        sqlite3_finalize(raw);
    }
    for (const std::string& name : values) {
        sqlite3_stmt* raw = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db,
                                     "INSERT INTO vals(key, fold, name, type, data, written)"
                                     " SELECT id, ?1, ?1, 1, x'7800', 1 FROM keys WHERE path = ?2",
                                     -1, &raw, nullptr),
                  SQLITE_OK);
        sqlite3_bind_blob(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
        sqlite3_bind_blob(raw, 2, fixture.data(), static_cast<int>(fixture.size()),
                          SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(raw), SQLITE_DONE);
        sqlite3_finalize(raw);
    }
}

// Two names of the longest length that now fold alike: the one renamed still fits the
// registry's limits, so it can be opened, or written again, by the name it is listed under.
TEST_F(MigrationTest, NameGivenToTheOtherOfTwoLongestNamesIsWithinTheLimits) {
    install_fixture(machine_hive());
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(machine_hive().c_str(), &db), SQLITE_OK);
        add_old_names(db, {repeated("\xC3\xA9", 255), repeated("\xC3\x89", 255)},
                      {repeated("\xC3\xA9", 16383), repeated("\xC3\x89", 16383)});
        sqlite3_close(db);
    }
    reset_service();
    HKEY fixture = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kFixture, 0, KEY_ALL_ACCESS, &fixture),
              ERROR_SUCCESS);
    std::vector<char> name(1 << 17);
    std::size_t long_keys = 0;
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        const LONG status =
            RegEnumKeyExA(fixture, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        if (length < 255) continue;
        ++long_keys;
        HKEY key = 0;
        EXPECT_EQ(RegOpenKeyExA(fixture, name.data(), 0, KEY_READ, &key), ERROR_SUCCESS)
            << length << " bytes";
        RegCloseKey(key);
    }
    EXPECT_EQ(long_keys, 2u);
    std::size_t long_values = 0;
    for (DWORD index = 0;; ++index) {
        DWORD length = static_cast<DWORD>(name.size());
        const LONG status =
            RegEnumValueA(fixture, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        if (length < 16383) continue;
        ++long_values;
        const BYTE data[] = {'y', 0};
        EXPECT_EQ(RegSetValueExA(fixture, name.data(), 0, REG_SZ, data, 2), ERROR_SUCCESS)
            << length << " bytes";
    }
    EXPECT_EQ(long_values, 2u);
    RegCloseKey(fixture);
}

}  // namespace
}  // namespace quorvel::service::testing
