// Removal across processes and hive layouts: a process that found a key before another one
// removed it and made it again sees the new key on its next call, never the old one, and a
// hive of the first layout (which knew no removals) is read as it is and taken up by a
// process that may write it.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using RemovalTest = RegistryTest;

constexpr uid_t kNobody = 65534;
constexpr const char* kShared = "Software\\QShared";

// What a process finds at kShared: its value v (through a fresh open, as GetValueData does),
// and its subkeys.
std::string look(HKEY root = HKEY_CURRENT_USER) {
    std::string seen = get_string(root, kShared, "v");
    HKEY key = 0;
    if (RegOpenKeyExA(root, kShared, 0, KEY_READ, &key) != ERROR_SUCCESS) return seen;
    for (DWORD index = 0;; ++index) {
        char name[64];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) {
            break;
        }
        seen += std::string(" [") + name + "]";
    }
    RegCloseKey(key);
    return seen;
}

// Removes kShared (and its one possible subkey) and makes it again with value v and one
// subkey.
LONG remake(HKEY root, const std::string& value, const char* subkey) {
    HKEY key = 0;
    if (RegOpenKeyExA(root, kShared, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        char name[64];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) == 0) {
            RegDeleteKeyA(key, name);
        }
        RegCloseKey(key);
        if (const LONG status = RegDeleteKeyA(root, kShared); status != ERROR_SUCCESS) {
            return status;
        }
    }
    const std::string below = std::string(kShared) + "\\" + subkey;
    if (const LONG status = put_string(root, below.c_str(), "inner", "x"); status != 0) {
        return status;
    }
    return put_string(root, kShared, "v", value);
}

TEST_F(RemovalTest, KeyRemovedAndMadeAgainByAnotherProcessIsSeenAfresh) {
    for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        SCOPED_TRACE(root == HKEY_CURRENT_USER ? "user hive" : "machine hive");
        ASSERT_EQ(remake(root, "first", "One"), ERROR_SUCCESS);
        // This process finds the key (and keeps what it found) and holds a handle to it.
        ASSERT_EQ(look(root), "first [One]");
        HKEY held = 0;
        ASSERT_EQ(RegOpenKeyExA(root, kShared, 0, KEY_READ, &held), ERROR_SUCCESS);

        EXPECT_EQ(run_in_child([root] {
                      const LONG status = remake(root, "second", "Two");
                      return status == ERROR_SUCCESS ? "" : "remake: " + std::to_string(status);
                  }),
                  "");
        EXPECT_EQ(look(root), "second [Two]");
        char data[16];
        DWORD size = sizeof data;
        EXPECT_EQ(
            RegQueryValueExA(held, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size),
            ERROR_KEY_DELETED);
        RegCloseKey(held);

        // Removed for good by the other process: gone here too.
        EXPECT_EQ(run_in_child([root] {
                      RegDeleteKeyA(root, (std::string(kShared) + "\\Two").c_str());
                      const LONG status = RegDeleteKeyA(root, kShared);
                      return status == ERROR_SUCCESS ? "" : "delete: " + std::to_string(status);
                  }),
                  "");
        EXPECT_EQ(look(root), "<status 2>");
    }
}

TEST_F(RemovalTest, WarmProcessSeesWhatAnotherRemovedAndMadeAgain) {
    ASSERT_EQ(remake(HKEY_CURRENT_USER, "first", "One"), ERROR_SUCCESS);
    // The child keeps its connections warm between looks.
    Child child = start_child([](int in, int out) -> std::string {
        while (!read_line(in).empty()) send_line(out, look());
        return {};
    });
    send_line(child.to_child, "look");
    EXPECT_EQ(read_line(child.from_child), "first [One]");
    for (int round = 0; round < 5; ++round) {
        const std::string value = "round " + std::to_string(round);
        const std::string subkey = "Sub" + std::to_string(round);
        ASSERT_EQ(remake(HKEY_CURRENT_USER, value, subkey.c_str()), ERROR_SUCCESS);
        send_line(child.to_child, "look");
        EXPECT_EQ(read_line(child.from_child), value + " [" + subkey + "]");
    }
    EXPECT_EQ(finish_child(child), "");
}

std::string as_nobody(const std::function<std::string()>& body) {
    return run_in_child([&]() -> std::string {
        if (geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            return "cannot become nobody";
        }
        return body();
    });
}

std::string expect_status(const char* what, LONG got, LONG wanted) {
    if (got == wanted) return {};
    return std::string(what) + ": " + std::to_string(got) + ", wanted " + std::to_string(wanted) +
           "; ";
}

// The listing and removals of a process that may read the machine hive but not write it.
std::string list_but_never_delete() {
    std::string errors;
    if (look(HKEY_LOCAL_MACHINE) != "kept [Inner]") errors += "listed " + look(HKEY_LOCAL_MACHINE);
    HKEY key = 0;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kShared, 0, KEY_READ, &key);
    errors += expect_status("open", status, ERROR_SUCCESS);
    char name[16];
    DWORD length = sizeof name;
    errors += expect_status(
        "list values", RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
    // Asking for the right to write is refused at the open already; deletes need none.
    status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kShared, 0, KEY_SET_VALUE, &key);
    errors += expect_status("open to write", status, ERROR_ACCESS_DENIED);
    errors += expect_status("delete a value of a predefined key",
                            RegDeleteValueA(HKEY_LOCAL_MACHINE, "v"), ERROR_ACCESS_DENIED);
    const std::string inner = std::string(kShared) + "\\Inner";
    errors += expect_status("delete a key", RegDeleteKeyA(HKEY_LOCAL_MACHINE, inner.c_str()),
                            ERROR_ACCESS_DENIED);
    return errors;
}

TEST_F(RemovalTest, ProcessThatCannotWriteTheHiveListsButNeverDeletes) {
    ASSERT_EQ(remake(HKEY_LOCAL_MACHINE, "kept", "Inner"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, nullptr, "v", "machine"), ERROR_SUCCESS);
    reset_service();
    if (geteuid() != 0) chmod(machine_hive().c_str(), 0444);
    const std::string before = read_file(machine_hive());
    EXPECT_EQ(as_nobody(list_but_never_delete), "");
    EXPECT_EQ(read_file(machine_hive()), before);
    EXPECT_EQ(look(HKEY_LOCAL_MACHINE), "kept [Inner]");
}

// A machine hive of the first layout, as the service made them before keys could be removed.
void make_first_layout_hive(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const char* sql =
        "PRAGMA journal_mode=WAL; PRAGMA application_id=1364611655; PRAGMA user_version=1;"
        "CREATE TABLE keys(id INTEGER PRIMARY KEY, parent INTEGER REFERENCES keys(id),"
        " name BLOB NOT NULL, path BLOB NOT NULL UNIQUE, class BLOB);"
        "CREATE INDEX keys_by_parent ON keys(parent);"
        "CREATE TABLE vals(key INTEGER NOT NULL REFERENCES keys(id), fold BLOB NOT NULL,"
        " name BLOB NOT NULL, type INTEGER NOT NULL, data BLOB NOT NULL,"
        " PRIMARY KEY(key, fold)) WITHOUT ROWID;"
        "INSERT INTO keys(id, parent, name, path) VALUES(1, NULL, x'', x''),"
        " (2, 1, CAST('Software' AS BLOB), CAST('software' AS BLOB)),"
        " (3, 2, CAST('Classes' AS BLOB), CAST('software\\classes' AS BLOB)),"
        " (4, 1, CAST('System' AS BLOB), CAST('system' AS BLOB)),"
        " (5, 2, CAST('QShared' AS BLOB), CAST('software\\qshared' AS BLOB)),"
        " (6, 5, CAST('Inner' AS BLOB), CAST('software\\qshared\\inner' AS BLOB));"
        "INSERT INTO vals VALUES(5, CAST('v' AS BLOB), CAST('v' AS BLOB), 1,"
        " CAST('kept' AS BLOB) || x'00');";
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    // The service of that layout kept the WAL files too, for the readers who cannot make them.
    int persist = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_close(db);
}

TEST_F(RemovalTest, FirstLayoutHiveIsReadAsItIsAndTakenUpByAWriter) {
    make_first_layout_hive(machine_hive());
    const std::string before = read_file(machine_hive());
    // Read by a process that cannot write it: listed, its keys without a write time, unchanged.
    EXPECT_EQ(as_nobody([]() -> std::string {
                  std::string errors = list_but_never_delete();
                  HKEY key = 0;
                  RegOpenKeyExA(HKEY_LOCAL_MACHINE, kShared, 0, KEY_READ, &key);
                  char name[16];
                  DWORD length = sizeof name;
                  FILETIME time{1, 1};
                  errors += expect_status(
                      "list",
                      RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, &time),
                      ERROR_SUCCESS);
                  if (time.dwLowDateTime != 0 || time.dwHighDateTime != 0) {
                      errors += "a write time the hive does not have; ";
                  }
                  RegCloseKey(key);
                  return errors;
              }),
              "");
    EXPECT_EQ(read_file(machine_hive()), before);
    EXPECT_EQ(layout_of(machine_hive()), "1");

    // A process that may write takes it up, and removes keys soundly from then on.
    EXPECT_EQ(look(HKEY_LOCAL_MACHINE), "kept [Inner]");
    EXPECT_EQ(layout_of(machine_hive()), "5");
    HKEY held = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kShared, 0, KEY_READ, &held), ERROR_SUCCESS);
    ASSERT_EQ(remake(HKEY_LOCAL_MACHINE, "made again", "Other"), ERROR_SUCCESS);
    EXPECT_EQ(look(HKEY_LOCAL_MACHINE), "made again [Other]");
    char name[16];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyExA(held, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_KEY_DELETED);
    RegCloseKey(held);
}

}  // namespace
}  // namespace quorvel::service::testing
