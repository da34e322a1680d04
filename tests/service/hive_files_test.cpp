// Where the hives live, what their files look like when the service makes them, and that
// they keep the files a reader without write access needs.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hive_location.h"
#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

struct LocationCase {
    const char* label;
    const char* registry_dir;
    const char* data_home;  // below the test's folder, as is the home
    HiveKind hive;
    LONG status;
    const char* file;  // below the test's folder when relative
};

TEST(HiveLocationTest, EnvironmentChoosesTheHiveFiles) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("home").c_str(), 0700), 0);
    const std::vector<LocationCase> cases = {
        {"override holds the user hive", "/srv/reg", "x/data", HiveKind::kUser, ERROR_SUCCESS,
         "/srv/reg/user.hive"},
        {"override holds the machine hive", "/srv/reg/", nullptr, HiveKind::kMachine, ERROR_SUCCESS,
         "/srv/reg/machine.hive"},
        {"relative override is refused", "srv/reg", nullptr, HiveKind::kUser, ERROR_PATH_NOT_FOUND,
         nullptr},
        {"empty override is no override", "", nullptr, HiveKind::kUser, ERROR_SUCCESS,
         "home/.local/share/quorvel/user.hive"},
        {"XDG data home", nullptr, "x/data", HiveKind::kUser, ERROR_SUCCESS,
         "x/data/quorvel/user.hive"},
        {"default user place", nullptr, nullptr, HiveKind::kUser, ERROR_SUCCESS,
         "home/.local/share/quorvel/user.hive"},
        {"machine place ignores the user's", nullptr, "x/data", HiveKind::kMachine, ERROR_SUCCESS,
         "/var/lib/quorvel/machine.hive"},
    };
    for (const LocationCase& c : cases) {
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", c.registry_dir);
        const std::string data_home = c.data_home ? dir.file(c.data_home) : std::string();
        ScopedEnv data("XDG_DATA_HOME", c.data_home ? data_home.c_str() : nullptr);
        ScopedEnv home("HOME", dir.file("home").c_str());
        HiveLocation location;
        EXPECT_EQ(locate_hive(c.hive, &location), c.status) << c.label;
        if (c.file) {
            EXPECT_EQ(location.file, c.file[0] == '/' ? c.file : dir.file(c.file)) << c.label;
        }
    }
    ScopedEnv registry("QUORVEL_REGISTRY_DIR", nullptr);
    ScopedEnv data("XDG_DATA_HOME", "x/data");
    ScopedEnv home("HOME", dir.file("home").c_str());
    HiveLocation location;
    EXPECT_EQ(locate_hive(HiveKind::kUser, &location), ERROR_SUCCESS);
    EXPECT_EQ(location.file, dir.file("home/.local/share/quorvel/user.hive"))
        << "a relative XDG data home is ignored";
}

using HiveFilesTest = RegistryTest;

TEST_F(HiveFilesTest, NewHivesAndFoldersGetTheirModesWhateverTheUmask) {
    const mode_t old_umask = umask(0077);
    const std::string nested = dir_.file("a/b/registry");
    {
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", nested.c_str());
        reset_service();
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Q", "v", "u"), ERROR_SUCCESS);
        EXPECT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Q", "v", "m"), ERROR_SUCCESS);
        reset_service();
    }
    {
        // The user's own place, by the XDG convention, with folders that do not exist yet.
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", nullptr);
        ScopedEnv data("XDG_DATA_HOME", dir_.file("xdg/data").c_str());
        reset_service();
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Q", "v", "xdg"), ERROR_SUCCESS);
        reset_service();
    }
    umask(0);
    EXPECT_EQ(file_mode(nested + "/user.hive"), 0600u);
    // The machine hive's own files are its owner's; every user reads its published copy.
    EXPECT_EQ(file_mode(nested + "/machine.hive"), 0600u);
    EXPECT_EQ(file_mode(nested + "/machine.hive.published"), 0644u);
    EXPECT_EQ(file_mode(nested), 0755u);
    EXPECT_EQ(file_mode(dir_.file("a")), 0755u);
    EXPECT_EQ(file_mode(dir_.file("xdg/data/quorvel/user.hive")), 0600u);
    EXPECT_EQ(file_mode(dir_.file("xdg/data/quorvel")), 0700u);
    EXPECT_EQ(file_mode(dir_.file("xdg")), 0700u);
    umask(old_umask);
}

// The file QuorvelRegQueryHiveFile names, asked before anything exists, is the file the
// service then stores in: the tool names it in its messages, so a file of its own rules would
// send the reader elsewhere. Paths are below the test's folder.
struct HiveFileCase {
    const char* label;
    const char* registry_dir;  // null: none; relative ones other than "reg" are below the folder
    const char* data_home;
    HKEY root;
    LONG status;       // of the query, and of storing there
    const char* file;  // null when the query fails
};

std::string queried_hive_file(HKEY root, LONG* status) {
    DWORD size = 0;
    *status = QuorvelRegQueryHiveFile(root, nullptr, &size);
    if (*status != ERROR_SUCCESS) return {};
    std::string file(size, 'z');
    *status = QuorvelRegQueryHiveFile(root, file.data(), &size);
    if (*status != ERROR_SUCCESS || size == 0 || file[size - 1] != '\0') return {};
    file.resize(size - 1);
    return file;
}

TEST_F(HiveFilesTest, QueriedHiveFileIsTheOneTheServiceStoresIn) {
    ASSERT_EQ(mkdir(dir_.file("home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(dir_.file("target").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir_.file("target").c_str(), dir_.file("link").c_str()), 0);
    ASSERT_EQ(mkdir(dir_.file("open").c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir_.file("open").c_str(), 0777), 0);  // others may write, not sticky
    const std::vector<HiveFileCase> cases = {
        {"the user's hive in the named folder", "a/reg", nullptr, HKEY_CURRENT_USER, ERROR_SUCCESS,
         "a/reg/user.hive"},
        {"HKEY_USERS is in the user's hive", "b/reg", nullptr, HKEY_USERS, ERROR_SUCCESS,
         "b/reg/user.hive"},
        {"the machine's hive in the named folder", "c/reg", nullptr, HKEY_LOCAL_MACHINE,
         ERROR_SUCCESS, "c/reg/machine.hive"},
        {"the classes root is in the machine's hive", "d/reg", nullptr, HKEY_CLASSES_ROOT,
         ERROR_SUCCESS, "d/reg/machine.hive"},
        {"a link to the folder is resolved", "link", nullptr, HKEY_CURRENT_USER, ERROR_SUCCESS,
         "target/user.hive"},
        {"XDG data home", nullptr, "xdg", HKEY_CURRENT_USER, ERROR_SUCCESS,
         "xdg/quorvel/user.hive"},
        {"the home", nullptr, nullptr, HKEY_CURRENT_USER, ERROR_SUCCESS,
         "home/.local/share/quorvel/user.hive"},
        {"a relative folder names none", "reg", nullptr, HKEY_CURRENT_USER, ERROR_PATH_NOT_FOUND,
         nullptr},
        {"a folder others may change is not trusted", "open/reg", nullptr, HKEY_CURRENT_USER,
         ERROR_ACCESS_DENIED, nullptr},
    };
    for (const HiveFileCase& c : cases) {
        SCOPED_TRACE(c.label);
        const bool relative_dir = c.registry_dir && std::string(c.registry_dir) == "reg";
        const std::string registry_dir = !c.registry_dir ? std::string()
                                         : relative_dir  ? "reg"
                                                         : dir_.file(c.registry_dir);
        ScopedEnv registry("QUORVEL_REGISTRY_DIR", c.registry_dir ? registry_dir.c_str() : nullptr);
        const std::string data_home = c.data_home ? dir_.file(c.data_home) : std::string();
        ScopedEnv data("XDG_DATA_HOME", c.data_home ? data_home.c_str() : nullptr);
        ScopedEnv home("HOME", dir_.file("home").c_str());
        reset_service();
        LONG status = ERROR_SUCCESS;
        const std::string file = queried_hive_file(c.root, &status);
        EXPECT_EQ(status, c.status);
        if (c.file) {
            EXPECT_EQ(file, dir_.file(c.file));
            EXPECT_FALSE(file_exists(file)) << "the query made the hive";
        }
        // HKEY_USERS holds the user's hive under the uid.
        const std::string key_path =
            c.root == HKEY_USERS ? std::to_string(geteuid()) + "\\Software\\Q" : "Software\\Q";
        EXPECT_EQ(put_string(c.root, key_path.c_str(), "v", "x"), c.status);
        if (c.file) {
            EXPECT_TRUE(file_exists(dir_.file(c.file))) << "the service stored elsewhere";
        }
        reset_service();
    }
}

TEST_F(HiveFilesTest, HiveFileQueryTakesAPredefinedKeyAndASizedBuffer) {
    DWORD size = 0;
    EXPECT_EQ(QuorvelRegQueryHiveFile(HKEY_CURRENT_USER, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(QuorvelRegQueryHiveFile(HKEY{}, nullptr, &size), ERROR_INVALID_HANDLE);
    native::RegistryKey key;
    ASSERT_EQ(key.create(HKEY_CURRENT_USER, "Software\\Q"), ERROR_SUCCESS);
    EXPECT_EQ(QuorvelRegQueryHiveFile(key.get(), nullptr, &size), ERROR_INVALID_HANDLE)
        << "only a root names a hive";

    const std::string expected = user_hive();
    ASSERT_EQ(QuorvelRegQueryHiveFile(HKEY_CURRENT_USER, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, expected.size() + 1);
    std::string buffer(expected.size() + 1, 'z');
    size = static_cast<DWORD>(expected.size());
    EXPECT_EQ(QuorvelRegQueryHiveFile(HKEY_CURRENT_USER, buffer.data(), &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(buffer, std::string(expected.size() + 1, 'z')) << "a short buffer is not written";
    EXPECT_EQ(QuorvelRegQueryHiveFile(HKEY_CURRENT_USER, buffer.data(), &size), ERROR_SUCCESS);
    EXPECT_EQ(buffer, expected + '\0');
}

TEST_F(HiveFilesTest, HiveIsMarkedAsOursAndKeepsItsWalFiles) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Q", "v", "m"), ERROR_SUCCESS);
    reset_service();
    // The reader must not be the last connection: it would be the one to clean up.
    EXPECT_TRUE(file_exists(machine_hive() + "-wal"));
    EXPECT_TRUE(file_exists(machine_hive() + "-shm"));
    EXPECT_EQ(file_mode(machine_hive() + "-shm"), 0600u);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(machine_hive().c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
              SQLITE_OK);
    auto pragma = [db](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
        std::string value;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        }
        sqlite3_finalize(statement);
        return value;
    };
    EXPECT_EQ(pragma("PRAGMA application_id"), std::to_string(0x51565247));
    EXPECT_EQ(pragma("PRAGMA user_version"), "5");
    EXPECT_EQ(pragma("PRAGMA journal_mode"), "wal");
    sqlite3_close(db);
}

TEST_F(HiveFilesTest, AWorldReadableMachineHiveIsTakenBackByItsFirstWriter) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Q", "v", "1"), ERROR_SUCCESS);
    reset_service();
    // As a machine hive was made before its copies were published.
    unlink((machine_hive() + ".published").c_str());
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(chmod((machine_hive() + suffix).c_str(), 0644), 0) << suffix;
    }
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Q", "v", "2"), ERROR_SUCCESS);
    for (const char* suffix : {"", "-wal", "-shm"}) {
        EXPECT_EQ(file_mode(machine_hive() + suffix), 0600u) << suffix;
    }
    EXPECT_EQ(file_mode(machine_hive() + ".published"), 0644u);
}

TEST_F(HiveFilesTest, ACopyLeftByAWriterKilledWhilePublishingIsRemoved) {
    const pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const std::string abandoned =
        machine_hive() + ".published.new-" + std::to_string(gone) + "-AbCdEf";
    const std::string running =
        machine_hive() + ".published.new-" + std::to_string(getppid()) + "-AbCdEf";
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Q", "v", "1"), ERROR_SUCCESS);
    write_file(abandoned, "half a copy");
    write_file(running, "a copy being written");
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Q", "v", "2"), ERROR_SUCCESS);
    EXPECT_FALSE(file_exists(abandoned));
    EXPECT_TRUE(file_exists(running));
}

TEST_F(HiveFilesTest, ValueAndKeyNamesNeverBecomeSql) {
    // Names made of SQL: stored and found as names, and the hive still works.
    const std::vector<std::string> names = {
        "'); DROP TABLE value_heads; --", "\" OR 1=1 --", "x'00'", "%", "_", "?1", ":name", "$x",
    };
    for (const std::string& name : names) {
        const std::string path = "Software\\" + name;
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, path.c_str(), name.c_str(), name), ERROR_SUCCESS)
            << name;
    }
    for (const std::string& name : names) {
        const std::string path = "Software\\" + name;
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, path.c_str(), name.c_str()), name) << name;
    }
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\%", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\_x", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
}

}  // namespace
}  // namespace quorvel::service::testing
