// Hives made by the release whose hives were of layout 4 (fixtures/layout4-*.hive, made by
// fixtures/make-layout4-hives.py, which also wrote what that release listed in them). That
// release folded an ASCII byte after a character of two or more bytes together with the byte
// after it: names it folded alike it kept as one ("é1", then "éq"), names it folded apart that
// fold alike now it kept as two ("éaB" and "éab"), and the key "T\éz" made by one call was not
// the parent of "T\éz\Child" made by the next, which made a second "éz". Taken up, every key
// and value that release listed is found by its name in any case; of two that now fold alike
// the older key (or the first value by its former fold) keeps its name and the other is
// renamed " (2)", nothing merged and nothing lost.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hive_listing_dump.h"
#include "hive_schema.h"
#include "key_path.h"
#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "read_index.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using Layout4MigrationTest = RegistryTest;

const std::string kFixture = "HKLM\\Software\\Fixture4";
const std::string kEAcute = "\xC3\xA9";
// The second "T\éz", as the step names it; the listing of the old release never reached it.
const std::string kSecondKey = kFixture + "\\T\\" + kEAcute + "z (2)";

std::string hex_of(const std::string& bytes) {
    if (bytes.empty()) return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

std::string bytes_of(const std::string& hex) {
    if (hex == "-") return {};
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Values the step renames: the key's listed path, the name, the name it gets.
const struct {
    std::string path;
    std::string name;
    std::string renamed;
} kRenamedValues[] = {
    {kFixture, kEAcute + "ab", kEAcute + "ab (2)"},
    // Its own " (2)" is taken by a value the old release held under that name.
    {kFixture + "\\Swap", kEAcute + "ab", kEAcute + "ab (3)"},
};

// What the old release listed, as the step leaves it: the renamed values, the key "éab"
// renamed, and the second "T\éz" (listed then with the first one's values, the only one its
// name reached) as kSecondKey, whose content is looked at apart. Sorted: the order of listing
// is the folds'.
std::vector<std::string> expected_after_the_step(const std::string& old_listing) {
    const std::string renamed_key = kFixture + "\\" + kEAcute + "ab";
    const std::string doubled_key = "key " + kFixture + "\\T\\" + kEAcute + "z|";
    std::vector<std::string> expected;
    bool in_second = false;
    bool first_seen = false;
    for (std::string line : lines_of(old_listing)) {
        if (line.rfind(doubled_key, 0) == 0) {
            in_second = first_seen;
            first_seen = true;
            if (in_second) continue;
        } else if (line.rfind("key ", 0) == 0) {
            in_second = false;
        } else if (in_second) {
            continue;
        }
        for (const auto& value : kRenamedValues) {
            const std::string listed = "value " + value.path + "|" + hex_of(value.name) + "|";
            if (line.rfind(listed, 0) == 0) {
                line = "value " + value.path + "|" + hex_of(value.renamed) + "|" +
                       line.substr(listed.size());
            }
        }
        const std::size_t at = line.find(renamed_key);
        if (at != std::string::npos) {
            const std::size_t end = at + renamed_key.size();
            if (end == line.size() || line[end] == '|' || line[end] == '\\') {
                line.insert(end, " (2)");
            }
        }
        expected.push_back(line);
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

// The listing of both roots, sorted, without kSecondKey's subtree.
std::vector<std::string> listed_now(const std::string& roots_listing) {
    std::vector<std::string> lines;
    for (const std::string& line : lines_of(roots_listing)) {
        if (line.find(kSecondKey) == std::string::npos) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string both_listings() {
    std::string error;
    std::string listing = listing_dump(HKEY_LOCAL_MACHINE, "HKLM", &error);
    if (error.empty()) listing += listing_dump(HKEY_CURRENT_USER, "HKCU", &error);
    return error.empty() ? listing : error;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) out += line.substr(0, 160) + "\n";
    return out;
}

struct ValueLine {
    HKEY root;
    std::string path;
    std::string name;
    DWORD type;
    std::string data;
};

std::vector<ValueLine> values_in(const std::vector<std::string>& lines) {
    std::vector<ValueLine> values;
    for (const std::string& line : lines) {
        if (line.rfind("value ", 0) != 0) continue;
        const std::size_t bar = line.find('|');
        const std::size_t second = line.find('|', bar + 1);
        const std::size_t third = line.find('|', second + 1);
        const std::string full = line.substr(6, bar - 6);
        const std::size_t slash = full.find('\\');
        values.push_back(
            {full.rfind("HKLM", 0) == 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
             slash == std::string::npos ? "" : full.substr(slash + 1),
             bytes_of(line.substr(bar + 1, second - bar - 1)),
             static_cast<DWORD>(std::stoul(line.substr(second + 1, third - second - 1))),
             bytes_of(line.substr(third + 1))});
    }
    return values;
}

std::int64_t count_rows(const std::string& hive, const char* sql) {
    sqlite3* db = nullptr;
    std::int64_t count = -1;
    if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

constexpr const char* kCounts[] = {"SELECT count(*) FROM keys", "SELECT count(*) FROM value_heads",
                                   "SELECT count(*) FROM value_tails"};

// The second "T\éz" and what the old release made below it, and the two keys "éaB", "éab".
void expect_the_doubled_keys_apart() {
    const std::string fixture = "Software\\Fixture4";
    EXPECT_EQ(subkeys_of(HKEY_LOCAL_MACHINE, (fixture + "\\T").c_str()),
              kEAcute + "z;" + kEAcute + "z (2);");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, (fixture + "\\t\\\xC3\x89Z").c_str(), "V"),
              "on the first key");
    EXPECT_EQ(
        get_string(HKEY_LOCAL_MACHINE, (fixture + "\\T\\\xC3\x89Z (2)\\CHILD").c_str(), "Inside"),
        "below the second key");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE,
                         (fixture + "\\\xC3\x89"
                                    "AB")
                             .c_str(),
                         "which"),
              "key e acute a B");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE,
                         (fixture + "\\\xC3\xA9"
                                    "ab (2)")
                             .c_str(),
                         "which"),
              "key e acute a b");
}

TEST_F(Layout4MigrationTest, TakenUpEveryNameIsFoundInAnyCaseAndNothingIsLost) {
    install_layout4_fixtures(machine_hive(), user_hive());
    // As the old release left it: the hive its owner's alone, a copy of layout 4 published.
    chmod(machine_hive().c_str(), 0600);
    write_file(machine_hive() + ".published", read_file(machine_hive()), 0644);
    const std::string index_dir = dir_.file("index");
    ASSERT_EQ(mkdir(index_dir.c_str(), 0700), 0);
    ScopedEnv index_env("QUORVEL_READ_INDEX_DIR", index_dir.c_str());
    std::vector<std::int64_t> before;
    for (const std::string& hive : {machine_hive(), user_hive()}) {
        for (const char* sql : kCounts) before.push_back(count_rows(hive, sql));
    }
    const std::string old_listing = layout4_fixture_listing();
    ASSERT_FALSE(old_listing.empty());
    reset_service();

    const std::vector<std::string> expected = expected_after_the_step(old_listing);
    EXPECT_EQ(joined(listed_now(both_listings())), joined(expected));
    EXPECT_EQ(layout_of(machine_hive()), "5");
    EXPECT_EQ(layout_of(user_hive()), "5");
    // Readers that may not open the machine hive read a copy of the new layout.
    EXPECT_EQ(layout_of(machine_hive() + ".published"), "5");
    expect_the_doubled_keys_apart();
    // Every row is still there: renamed, not merged.
    std::vector<std::int64_t> after;
    for (const std::string& hive : {machine_hive(), user_hive()}) {
        for (const char* sql : kCounts) after.push_back(count_rows(hive, sql));
    }
    EXPECT_EQ(after, before);

    // Each value by its path and name upper-cased, through a handle (SQLite) and from the
    // index built anew by the step, which answers each that it holds as SQLite does.
    std::size_t from_index = 0;
    for (const ValueLine& value : values_in(expected)) {
        const std::string path = folded(value.path);
        const std::string name = folded(value.name);
        std::string data;
        DWORD type = 0;
        EXPECT_EQ(get_bytes(value.root, path.c_str(), name.c_str(), &data, &type), ERROR_SUCCESS)
            << path << " / " << name;
        EXPECT_TRUE(data == value.data && type == value.type) << path << " / " << name;
        std::vector<BYTE> indexed(value.data.size() + 1);
        DWORD size = static_cast<DWORD>(indexed.size());
        LONG status = 0;
        if (answer_from_read_index(value.root, path.c_str(), name.c_str(), &type, indexed.data(),
                                   &size, &status)) {
            ++from_index;
            EXPECT_EQ(status, ERROR_SUCCESS) << path << " / " << name;
            EXPECT_TRUE(std::string(reinterpret_cast<const char*>(indexed.data()), size) ==
                            value.data &&
                        type == value.type)
                << "the index answers otherwise: " << path << " / " << name;
        }
    }
    // Those of at most kMaxIndexedValueBytes: all but three.
    EXPECT_EQ(from_index, values_in(expected).size() - 3);

    // A hive like any other from then on, in a new process too; the names the old release
    // folded alike fold apart now.
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Fixture4", "\xC3\xA9q", "apart"),
              ERROR_SUCCESS);
    reset_service();
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture4", "\xC3\x89Q"), "apart");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture4",
                         "\xC3\xA9"
                         "1"),
              "e acute q");
}

// A process that may not write the hive reads it as it is (names stored with the old folds
// that hold an ASCII byte after a character of two or more bytes may be missed, see
// hive_schema.h) and changes nothing.
TEST_F(Layout4MigrationTest, AReaderThatMayNotWriteReadsTheOtherNamesAndChangesNothing) {
    install_layout4_fixtures(machine_hive(), user_hive());
    chmod(machine_hive().c_str(), 0444);
    chmod(user_hive().c_str(), 0444);
    const std::string machine_before = read_file(machine_hive());
    const std::string reader = run_in_child([&]() -> std::string {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            return "cannot become nobody";
        }
        std::string errors;
        if (get_string(HKEY_LOCAL_MACHINE, "SOFTWARE\\FIXTURE4", "plain") != "plain text" ||
            get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture4", "CAF\xC3\x89") !=
                "ends in e acute" ||
            get_string(HKEY_LOCAL_MACHINE, "Software\\Fixture4\\\xD0\x9A\xD0\xBB\xD1\x8E\xD1\x87",
                       "\xD0\x98\xD0\xBC\xD1\x8F") != "cyrillic") {
            errors += "a name without ASCII after another character is not found; ";
        }
        const BYTE data[] = {'x', 0};
        if (RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ, data, 2) != ERROR_ACCESS_DENIED) {
            errors += "wrote a hive it may not write; ";
        }
        return errors;
    });
    EXPECT_EQ(reader, "");
    EXPECT_TRUE(read_file(machine_hive()) == machine_before) << "the reader changed the file";
    EXPECT_EQ(layout_of(machine_hive()), "4");
}

// A row whose stored name marks a byte of its fold that is no letter cannot be named again:
// the step leaves it as it is (it reads as damaged, as it did) and takes up the rest.
TEST_F(Layout4MigrationTest, ARowWithADamagedNameStaysAsItIsAndTheRestIsTakenUp) {
    install_layout4_fixtures(machine_hive(), user_hive());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(user_hive().c_str(), &db), SQLITE_OK);
    // Bit 0 marks the "B" of "BLOB" lowered; bit 5 is past its end.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE value_heads SET name = 32 WHERE fold = CAST('BLOB' AS BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
    const char* key = "Software\\Fixture4User\\Caf\xC3\xA9s";
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, key, "\xC3\x89T\xC3\x89"), "summer");
    EXPECT_EQ(layout_of(user_hive()), "5");
    std::string data;
    EXPECT_EQ(get_bytes(HKEY_CURRENT_USER, key, "colour", &data), ERROR_SUCCESS);
    EXPECT_EQ(count_rows(user_hive(), "SELECT count(*) FROM value_heads WHERE name = 32"), 1);
}

// A backup of layout 4 restores as the hive of layout 4 is taken up.
TEST_F(Layout4MigrationTest, RestoreFoldsABackupOfTheFourthLayoutAgain) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Gone", "v", "current"), ERROR_SUCCESS);
    const std::string backup = dir_.file("layout4.backup");
    write_file(backup, read_file(std::string(QUORVEL_SERVICE_FIXTURES) + "/layout4-machine.hive"),
               0600);
    ASSERT_EQ(QuorvelRegRestoreHive(HKEY_LOCAL_MACHINE, backup.c_str()), ERROR_SUCCESS);
    std::string error;
    const std::string machine = listing_dump(HKEY_LOCAL_MACHINE, "HKLM", &error);
    EXPECT_EQ(error, "");
    std::vector<std::string> expected;
    for (const std::string& line : expected_after_the_step(layout4_fixture_listing())) {
        if (line.find(" HKCU") == std::string::npos) expected.push_back(line);
    }
    EXPECT_EQ(joined(listed_now(machine)), joined(expected));
    expect_the_doubled_keys_apart();
}

}  // namespace
}  // namespace quorvel::service::testing
