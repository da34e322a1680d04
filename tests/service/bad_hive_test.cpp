// Hive files that are not ours, and registry folders that cannot be made: every call fails
// with a status, nothing crashes, and the file stays byte for byte as it was.
#include <grp.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hive_schema.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using BadHiveTest = RegistryTest;

// Bare file names in a sorted set, so two listings can be compared whole and expected names taken
// out first.
std::set<std::string> listing(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Returns void because the ASSERT macros need that; a failure leaves only this helper, and the
// caller carries on.
void run_sql(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// Every call on the machine hive fails with `status`; the user hive still works.
void expect_machine_hive_refused(LONG status) {
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software", 0, KEY_READ, &key), status);
    // The predefined key itself comes back without its hive being read (as documented); what
    // it is used for then fails.
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &key), ERROR_SUCCESS);
    // key is the predefined key opened just above, so this shows that the failure comes at the
    // first use that needs the hive.
    EXPECT_EQ(RegOpenKeyExA(key, "Software", 0, KEY_READ, &key), status);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".txt", 0, KEY_READ, &key), status);
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              status);
    const BYTE data[] = {'x', 0};
    EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ, data, sizeof data), status);
    DWORD size = 0;
    // With no data buffer the call asks for the size alone, and even that may not be answered from
    // a bad hive.
    EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "v", nullptr, nullptr, nullptr, &size), status);
    // The user hive is a file of its own. This write also creates it and its side files, which the
    // listing comparison below has to leave out.
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Fine", "v", "fine"), ERROR_SUCCESS);
}

// make writes the bad file at hive. It can use scratch, an empty directory, to build a real hive
// first and then damage a copy of it.
struct BadFile {
    const char* label;
    std::function<void(const std::string& hive, const std::string& scratch)> make;
};

// Fixed start and plain arithmetic, so each run gets the same bytes and a failure can be repeated.
// Unsigned overflow wraps by definition, and the shift takes higher bits, since the low bits of
// such a generator repeat quickly.
std::string garbage(std::size_t size) {
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// A real hive of several pages, made by the service in its own directory.
void make_hive(const std::string& hive, const std::string& scratch) {
    ScopedEnv env("QUORVEL_REGISTRY_DIR", scratch.c_str());
    reset_service();
    // 200 values of 100 characters make 20,000 bytes, well past the longest cut of 8192.
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Many",
                             ("v" + std::to_string(i)).c_str(), std::string(100, 'm')),
                  ERROR_SUCCESS);
    }
    reset_service();
    // Only the main file is copied, so the service is reset first. copy_file throws if the target
    // exists, so the caller must have removed an earlier hive.
    std::filesystem::copy_file(scratch + "/machine.hive", hive);
}

void truncate_hive(const std::string& hive, const std::string& scratch, off_t size) {
    make_hive(hive, scratch);
    // Without this, truncate could lengthen a short hive with zero bytes instead of cutting it.
    ASSERT_GT(std::filesystem::file_size(hive), static_cast<std::uintmax_t>(size));
    ASSERT_EQ(truncate(hive.c_str(), size), 0);
}

TEST_F(BadHiveTest, FileThatIsNotOurHiveIsRefusedAndLeftAsItWas) {
    const std::vector<BadFile> cases = {
        {"garbage", [](const std::string& h, const std::string&) { write_file(h, garbage(8192)); }},
        {"empty file", [](const std::string& h, const std::string&) { write_file(h, ""); }},
        {"text", [](const std::string& h, const std::string&) { write_file(h, "not a hive\n"); }},
        {"garbage after an SQLite magic",
         [](const std::string& h, const std::string&) {
             // The magic is 15 characters and a zero byte; the length 16 is given so that the zero
             // is kept. With 4080 bytes of garbage the file comes to 4096.
             write_file(h, std::string("SQLite format 3", 16) + garbage(4080));
         }},
        {"another program's database",
         [](const std::string& h, const std::string&) {
             run_sql(h,
                     "CREATE TABLE keys(id INTEGER PRIMARY KEY, path BLOB);"
                     "INSERT INTO keys VALUES(1, x'');");
         }},
        {"another program's WAL database",
         [](const std::string& h, const std::string&) {
             // A WAL database is the case where merely opening the file may create -wal and -shm
             // files beside it, which the listing would show.
             run_sql(h,
                     "PRAGMA journal_mode=WAL; PRAGMA application_id=7;"
                     "CREATE TABLE t(x); INSERT INTO t VALUES(1);");
         }},
        {"our hive of a later layout",
         [](const std::string& h, const std::string& scratch) {
             make_hive(h, scratch);
             // Taken from the constant, so the file stays one layout ahead when that number is
             // raised.
             run_sql(
                 h,
                 ("PRAGMA user_version=" + std::to_string(kHiveSchemaVersion + 1) + ";").c_str());
         }},
        {"our hive cut to its header",
         [](const std::string& h, const std::string& s) { truncate_hive(h, s, 50); }},
        {"our hive cut mid-page",
         [](const std::string& h, const std::string& s) { truncate_hive(h, s, 5000); }},
        {"our hive cut to its first pages",
         [](const std::string& h, const std::string& s) { truncate_hive(h, s, 8192); }},
    };
    for (const BadFile& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir scratch;
        // The previous case left its file here. For the first case there is nothing to remove,
        // which is not an error.
        std::filesystem::remove(machine_hive());
        c.make(machine_hive(), scratch.path());
        reset_service();
        // Taken after make and the reset, so any later difference comes from the refused calls.
        const std::string before = read_file(machine_hive());
        std::set<std::string> files_before = listing(dir_.path());

        expect_machine_hive_refused(ERROR_BADDB);

        reset_service();
        EXPECT_TRUE(read_file(machine_hive()) == before) << "the file changed";
        std::set<std::string> files_after = listing(dir_.path());
        // Removed from both sets, as these files are missing before the first case and present
        // before later ones. Anything else new, such as machine.hive-wal, still fails the
        // comparison.
        for (const char* user :
             {"user.hive", "user.hive-wal", "user.hive-shm", "user.hive.write-lock"}) {
            files_before.erase(user);
            files_after.erase(user);
        }
        EXPECT_EQ(files_after, files_before) << "files appeared beside the hive";
    }
}

TEST_F(BadHiveTest, SymbolicLinkInPlaceOfTheHiveIsRefused) {
    TempDir elsewhere;
    const std::string target = elsewhere.file("machine.hive");
    // The target is a whole, good hive, so only the link can be the cause of the refusal. The
    // folder made is not created here; the service makes it on the first write.
    make_hive(target, dir_.path() + "/made");
    const std::string before = read_file(target);
    ASSERT_EQ(symlink(target.c_str(), machine_hive().c_str()), 0);
    reset_service();
    expect_machine_hive_refused(ERROR_BADDB);
    reset_service();
    EXPECT_TRUE(read_file(target) == before);
}

// Makes directory the working directory for a scope, then goes back: a relative path that
// the code under test wrongly makes lands in the test's own folder, not in the build tree.
class ScopedWorkingDirectory {
  public:
    // The old directory is saved in the initializer, before the change; the other way round the
    // destructor would go back to the wrong place.
    explicit ScopedWorkingDirectory(const std::string& directory)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(directory);
    }
    ~ScopedWorkingDirectory() {
        // The overload with an error code does not throw, as a destructor must not, even if the
        // old directory is gone.
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    // A copy would change the directory back a second time, perhaps in the middle of another
    // scope.
    ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
    ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

  private:
    std::filesystem::path previous_;
};

// directory is a std::string because some paths are put together at run time from the test folder.
struct BadFolder {
    const char* label;
    std::string directory;
    LONG status;
};

TEST_F(BadHiveTest, RegistryFolderThatCannotBeMadeGivesFailures) {
    write_file(dir_.file("plain-file"), "x");
    ScopedWorkingDirectory inside_the_test_folder(dir_.path());
    const std::vector<BadFolder> cases = {
        {"below a regular file", dir_.file("plain-file") + "/registry", ERROR_PATH_NOT_FOUND},
        {"a regular file itself", dir_.file("plain-file"), ERROR_PATH_NOT_FOUND},
        {"a relative path", "relative/registry", ERROR_PATH_NOT_FOUND},
    };
    for (const BadFolder& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedEnv env("QUORVEL_REGISTRY_DIR", c.directory.c_str());
        reset_service();
        // Both hives live under the same folder, so both must give the same failure.
        for (const HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
            HKEY key = 0;
            EXPECT_EQ(RegOpenKeyExA(root, "Software", 0, KEY_READ, &key), c.status);
            EXPECT_EQ(RegCreateKeyExA(root, "Software\\New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                      &key, nullptr),
                      c.status);
            const BYTE data[] = {'x', 0};
            EXPECT_EQ(RegSetValueExA(root, "v", 0, REG_SZ, data, sizeof data), c.status);
        }
        // A relative name, looked up in the test folder because that is the working directory
        // here: it would find a folder wrongly made from the relative path.
        EXPECT_FALSE(file_exists("relative"));
    }
}

TEST_F(BadHiveTest, FolderInAPlaceTheUserMayNotWriteGivesAccessDenied) {
    // Only root can switch to another user, which the child below has to do.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    const std::string locked = dir_.file("locked");
    // Owned by root with mode 0755: others may enter and list it but not create anything in it.
    ASSERT_EQ(mkdir(locked.c_str(), 0755), 0);
    const std::string registry = locked + "/registry";
    ScopedEnv env("QUORVEL_REGISTRY_DIR", registry.c_str());
    reset_service();
    // Run in a child because giving up root cannot be undone; the parent needs to stay as it was
    // for the tests that follow.
    EXPECT_EQ(run_in_child([]() -> std::string {
                  // The order matters: setuid comes last, since after it the process no longer has
                  // the right to change its groups.
                  if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
                      return "cannot become nobody";
                  }
                  HKEY key = 0;
                  const LONG status =
                      RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\New", 0, nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &key, nullptr);
                  return status == ERROR_ACCESS_DENIED ? "" : "status " + std::to_string(status);
              }),
              "");
    // The parent looks for the folder itself, so a status of access denied with a folder left
    // behind still fails.
    EXPECT_FALSE(file_exists(registry));
}

}  // namespace
}  // namespace quorvel::service::testing
