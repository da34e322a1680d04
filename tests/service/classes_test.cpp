// HKEY_CLASSES_ROOT as documented: the machine's and the user's classes merged, the user's
// first; values written where the user's classes have the key, new keys in the machine's
// unless they go below a key only the user's classes have.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using ClassesTest = RegistryTest;

constexpr const char* kMachineClasses = "Software\\Classes";

std::string classes(const std::string& path) {
    return std::string(kMachineClasses) + "\\" + path;
}

TEST_F(ClassesTest, UserClassesComeFirstInTheMergedView) {
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, classes(".both").c_str(), "", "machine"), 0);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, classes(".both").c_str(), "machine only", "m"), 0);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, classes(".both").c_str(), "", "user"), 0);
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, classes(".machine").c_str(), "", "machine"), 0);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, classes(".user\\shell").c_str(), "", "user"), 0);

    // Reading: a per-user class is seen, and hides the machine's key of the same name.
    EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, ".user\\shell", ""), "user");
    EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, ".BOTH", ""), "user");
    EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, ".both", "machine only"), "<status 2>");
    EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, ".machine", ""), "machine");
    EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, ".none", ""), "<status 2>");

    // Listing: the user's keys, then the machine's that the user's classes do not have.
    EXPECT_EQ(subkeys_of(HKEY_CLASSES_ROOT, ""), ".both;.user;.machine;");

    // Writing a value: where the user's classes have the key, else the machine's.
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".both", "v", "through HKCR"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, classes(".both").c_str(), "v"), "through HKCR");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, classes(".both").c_str(), "v"), "<status 2>");
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".machine", "v", "through HKCR"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, classes(".machine").c_str(), "v"), "through HKCR");

    // New keys: in the machine's classes, unless below a key only the user's classes have.
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".new\\deeper", "", "new"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, classes(".new\\deeper").c_str(), ""), "new");
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".user\\shell\\open", "", "mine"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, classes(".user\\shell\\open").c_str(), ""), "mine");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, classes(".user").c_str(), ""), "<status 2>");

    // Deleting: the key the view shows; the machine's shows through again.
    EXPECT_EQ(RegDeleteValueA(HKEY_CLASSES_ROOT, "x"), ERROR_FILE_NOT_FOUND);
    HKEY both = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".both", 0, KEY_ALL_ACCESS, &both), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValueA(both, "v"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ".both"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, classes(".both").c_str(), ""), "<status 2>");
    // The same handle now reads the machine's key: the view's key is still there.
    std::string got;
    EXPECT_EQ(get_bytes(both, "", "", &got), ERROR_SUCCESS);
    EXPECT_EQ(got, std::string("machine", 8));
    RegCloseKey(both);
    EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, ".both", "machine only"), "m");
    EXPECT_EQ(RegDeleteKeyA(HKEY_CLASSES_ROOT, ""), ERROR_ACCESS_DENIED);
}

TEST_F(ClassesTest, AUserWritesItsOwnClassesAndOnlyReadsTheMachines) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a hive to another user";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, classes(".machine").c_str(), "", "machine"), 0);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, classes(".mine").c_str(), "", "mine"), 0);
    reset_service();
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(chown((user_hive() + suffix).c_str(), kNobody, kNobody), 0) << suffix;
    }
    ASSERT_EQ(chown(dir_.path().c_str(), kNobody, kNobody), 0);
    const std::string errors = run_in_child([]() -> std::string {
        if (setgid(kNobody) != 0 || setuid(kNobody) != 0) return "cannot become nobody";
        std::string errors;
        auto expect = [&](const char* what, LONG got, LONG wanted) {
            if (got != wanted) errors += std::string(what) + ": " + std::to_string(got) + "; ";
        };
        expect("write a value of its own class", put_string(HKEY_CLASSES_ROOT, ".mine", "v", "x"),
               ERROR_SUCCESS);
        expect("make a key below its own class",
               put_string(HKEY_CLASSES_ROOT, ".mine\\shell", "", "x"), ERROR_SUCCESS);
        expect("write a value of a machine class",
               put_string(HKEY_CLASSES_ROOT, ".machine", "v", "x"), ERROR_ACCESS_DENIED);
        expect("make a new class", put_string(HKEY_CLASSES_ROOT, ".brandnew", "", "x"),
               ERROR_ACCESS_DENIED);
        if (get_string(HKEY_CLASSES_ROOT, ".machine", "") != "machine") errors += "not read; ";
        return errors;
    });
    ASSERT_EQ(chown(dir_.path().c_str(), 0, 0), 0);
    EXPECT_EQ(errors, "");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, classes(".mine\\shell").c_str(), ""), "x");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, classes(".brandnew").c_str(), ""), "<status 2>");
}

}  // namespace
}  // namespace quorvel::service::testing
