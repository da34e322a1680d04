// Writing follows the hive files' permissions: a user who may not write a hive gets
// ERROR_ACCESS_DENIED for every write, changes nothing, and can still read it, WAL and all.
//
// Tests run as root, which passes every permission check, so the user under test is a forked
// child that has become nobody; it runs the code already loaded and reports back through a
// pipe. Run as anyone else, the hive files are made read-only instead.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

constexpr uid_t kNobody = 65534;

using AccessTest = RegistryTest;

std::string as_unprivileged_user(const std::function<std::string()>& body) {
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

TEST_F(AccessTest, HiveThatCannotBeWrittenIsReadButNeverChanged) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", "v", "before"),
              ERROR_SUCCESS);
    reset_service();
    // Another process stores a value and stays: the value lives only in the WAL meanwhile.
    Child writer = start_child([](int in, int out) -> std::string {
        if (put_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel", "fresh", "in the wal") !=
            ERROR_SUCCESS) {
            return "write failed";
        }
        send_line(out, "written");
        read_line(in);
        return {};
    });
    ASSERT_EQ(read_line(writer.from_child), "written");
    const std::string hive = machine_hive();
    if (geteuid() != 0) {
        for (const char* suffix : {"", "-wal", "-shm"}) chmod((hive + suffix).c_str(), 0444);
    }
    ASSERT_EQ(file_mode(hive), geteuid() == 0 ? 0600u : 0444u);
    const std::string hive_before = read_file(hive);
    const std::string wal_before = read_file(hive + "-wal");
    ASSERT_FALSE(wal_before.empty());

    // A handle opened for writing before the fork: the child may hold it, not use it to write.
    HKEY inherited = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel", 0, KEY_ALL_ACCESS, &inherited),
              ERROR_SUCCESS);

    EXPECT_EQ(
        as_unprivileged_user([inherited]() -> std::string {
            std::string errors;
            if (get_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", "v") != "before") {
                errors += "cannot read the hive; ";
            }
            if (get_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel", "fresh") != "in the wal") {
                errors += "cannot read what is in the WAL; ";
            }
            const BYTE data[] = {'x', 0};
            HKEY key = 0;
            errors +=
                expect_status("create new key",
                              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\New", 0,
                                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                              ERROR_ACCESS_DENIED);
            errors += expect_status("create new key for reading",
                                    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\New", 0,
                                                    nullptr, 0, KEY_READ, nullptr, &key, nullptr),
                                    ERROR_ACCESS_DENIED);
            errors +=
                expect_status("create existing key for writing",
                              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", 0,
                                              nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                              ERROR_ACCESS_DENIED);
            errors += expect_status(
                "open existing key for writing",
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel", 0, KEY_SET_VALUE, &key),
                ERROR_ACCESS_DENIED);
            errors +=
                expect_status("set value on the root",
                              RegSetValueExA(HKEY_LOCAL_MACHINE, "x", 0, REG_SZ, data, sizeof data),
                              ERROR_ACCESS_DENIED);
            errors += expect_status("set value through the inherited handle",
                                    RegSetValueExA(inherited, "x", 0, REG_SZ, data, sizeof data),
                                    ERROR_ACCESS_DENIED);
            // Opening an existing key for reading through create is no write.
            errors +=
                expect_status("create existing key for reading",
                              RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", 0,
                                              nullptr, 0, KEY_READ, nullptr, &key, nullptr),
                              ERROR_SUCCESS);
            RegCloseKey(key);
            // MAXIMUM_ALLOWED gets what the hive grants: reading.
            errors += expect_status(
                "open with MAXIMUM_ALLOWED",
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel", 0, MAXIMUM_ALLOWED, &key),
                ERROR_SUCCESS);
            errors += expect_status("set value through MAXIMUM_ALLOWED",
                                    RegSetValueExA(key, "x", 0, REG_SZ, data, sizeof data),
                                    ERROR_ACCESS_DENIED);
            RegCloseKey(key);
            return errors;
        }),
        "");

    RegCloseKey(inherited);
    reset_service();
    EXPECT_TRUE(read_file(hive) == hive_before) << "the hive file changed";
    EXPECT_TRUE(read_file(hive + "-wal") == wal_before) << "the WAL changed";
    send_line(writer.to_child, "done");
    EXPECT_EQ(finish_child(writer), "");
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\New", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel", "x"), "<status 2>");
}

struct WriteRight {
    const char* name;
    REGSAM mask;
};

// Every right that lets a handle change the registry, alone and as the masks that hold it.
const std::vector<WriteRight>& write_rights() {
    constexpr REGSAM kDelete = 0x00010000u;
    constexpr REGSAM kWriteDac = 0x00040000u;
    constexpr REGSAM kWriteOwner = 0x00080000u;
    static const std::vector<WriteRight> rights = {
        {"DELETE", kDelete},
        {"WRITE_DAC", kWriteDac},
        {"WRITE_OWNER", kWriteOwner},
        {"KEY_SET_VALUE", KEY_SET_VALUE},
        {"KEY_CREATE_SUB_KEY", KEY_CREATE_SUB_KEY},
        {"KEY_CREATE_LINK", KEY_CREATE_LINK},
        {"KEY_WRITE", KEY_WRITE},
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS},
        {"GENERIC_WRITE", GENERIC_WRITE},
        {"GENERIC_ALL", GENERIC_ALL},
        {"KEY_READ | DELETE", KEY_READ | kDelete},
        {"KEY_READ | WRITE_DAC", KEY_READ | kWriteDac},
        {"MAXIMUM_ALLOWED | WRITE_OWNER", MAXIMUM_ALLOWED | kWriteOwner},
    };
    return rights;
}

TEST_F(AccessTest, EveryWriteRightIsRefusedOnAHiveThatCannotBeWritten) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", "v", "before"),
              ERROR_SUCCESS);
    reset_service();
    if (geteuid() != 0) {
        for (const char* suffix : {"", "-wal", "-shm"}) {
            chmod((machine_hive() + suffix).c_str(), 0444);
        }
    }
    EXPECT_EQ(
        as_unprivileged_user([]() -> std::string {
            std::string errors;
            for (const WriteRight& right : write_rights()) {
                HKEY key = 0;
                const std::string what = std::string(right.name) + ": ";
                errors +=
                    expect_status((what + "open").c_str(),
                                  RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing",
                                                0, right.mask, &key),
                                  ERROR_ACCESS_DENIED);
                if (key != 0) RegCloseKey(key);
                key = 0;
                errors += expect_status(
                    (what + "create the existing key").c_str(),
                    RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", 0, nullptr,
                                    0, right.mask, nullptr, &key, nullptr),
                    ERROR_ACCESS_DENIED);
                if (key != 0) RegCloseKey(key);
            }
            // The same key opens for reading: the refusals are for the rights asked.
            HKEY key = 0;
            errors += expect_status(
                "KEY_READ: open",
                RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", 0, KEY_READ, &key),
                ERROR_SUCCESS);
            RegCloseKey(key);
            return errors;
        }),
        "");
}

TEST_F(AccessTest, AUserWritesTheHiveItMayWrite) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a hive to another user";
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Quorvel", "v", "root"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel", "v", "root"), ERROR_SUCCESS);
    reset_service();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(chown((user_hive() + suffix).c_str(), kNobody, kNobody), 0) << suffix;
    }
    // A user's hive is used only in a folder of that user's own; the machine hive in it stays
    // root's.
    ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(
        as_unprivileged_user([]() -> std::string {
            std::string errors;
            errors += expect_status(
                "write the user hive it owns",
                put_string(HKEY_CURRENT_USER, "Software\\Quorvel", "v", "nobody"), ERROR_SUCCESS);
            errors +=
                expect_status("write the machine hive root owns",
                              put_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel", "v", "nobody"),
                              ERROR_ACCESS_DENIED);
            return errors;
        }),
        "");
    ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Quorvel", "v"), "nobody");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel", "v"), "root");
}

// A hive put back from a copy of its file alone (no -wal, no -shm beside it), in a folder the
// reader may not write: it is still read, although SQLite could not make the -shm there.
TEST_F(AccessTest, HiveRestoredWithoutItsWalFilesIsReadByAUserWhoMayNotWriteIt) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", "v", "before"),
              ERROR_SUCCESS);
    reset_service();
    const std::string copy = read_file(machine_hive());
    for (const char* suffix : {"", "-wal", "-shm"}) unlink((machine_hive() + suffix).c_str());
    write_file(machine_hive(), copy, 0644);
    if (geteuid() != 0) chmod(dir_.path().c_str(), 0555);
    const std::string reader = as_unprivileged_user([]() -> std::string {
        return get_string(HKEY_LOCAL_MACHINE, "Software\\Quorvel\\Existing", "v");
    });
    if (geteuid() != 0) chmod(dir_.path().c_str(), 0755);
    EXPECT_EQ(reader, "before");
}

}  // namespace
}  // namespace quorvel::service::testing
