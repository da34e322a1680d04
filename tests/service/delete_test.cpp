// RegDeleteValueA and RegDeleteKeyA, and what a handle to a removed key can still do. Expected
// answers are Wine 8's where it follows the platform's documentation; the cases where the
// service follows the documentation instead say so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// HKCU\Software\QDel holds Leaf (with a value), Parent\Child, and values Name and the default.
class DeleteTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\QDel", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &base_, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(put_string(base_, "Leaf", "v", "leaf value"), ERROR_SUCCESS);
        ASSERT_EQ(put_string(base_, "Parent\\Child", "v", "child value"), ERROR_SUCCESS);
        ASSERT_EQ(put_string(base_, nullptr, "Name", "x"), ERROR_SUCCESS);
        ASSERT_EQ(put_string(base_, nullptr, "", "default"), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(base_);
        RegistryTest::TearDown();
    }
    bool exists(const char* path) {
        HKEY key = 0;
        const LONG status = RegOpenKeyExA(base_, path, 0, KEY_READ, &key);
        RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }
    HKEY base_ = 0;
};

struct ValueCase {
    const char* label;
    const char* name;
    LONG status;
    const char* gone;  // the value that no longer reads, or null
};

TEST_F(DeleteTest, DeleteValueByNameWithoutCase) {
    const std::string too_long(16384, 'n');
    const std::vector<ValueCase> cases = {
        {"name in another case", "NAME", ERROR_SUCCESS, "Name"},
        {"already gone", "Name", ERROR_FILE_NOT_FOUND, nullptr},
        {"null is the default value", nullptr, ERROR_SUCCESS, ""},
        {"the default value, gone", "", ERROR_FILE_NOT_FOUND, nullptr},
        {"never there", "Nothing", ERROR_FILE_NOT_FOUND, nullptr},
        {"past the name limit: no such value (Wine)", too_long.c_str(), ERROR_FILE_NOT_FOUND,
         nullptr},
    };
    for (const ValueCase& c : cases) {
        EXPECT_EQ(RegDeleteValueA(base_, c.name), c.status) << c.label;
        if (c.gone) {
            EXPECT_EQ(get_string(base_, nullptr, c.gone), "<status 2>") << c.label;
        }
    }
    EXPECT_EQ(get_string(base_, "Leaf", "v"), "leaf value") << "other keys' values stay";
}

TEST_F(DeleteTest, DeleteValueNeedsSetValueRight) {
    const std::vector<std::pair<REGSAM, LONG>> cases = {{KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
                                                        {KEY_READ, ERROR_ACCESS_DENIED},
                                                        {KEY_SET_VALUE, ERROR_SUCCESS}};
    for (const auto& [access, status] : cases) {
        ASSERT_EQ(put_string(base_, nullptr, "Name", "x"), ERROR_SUCCESS);
        HKEY key = 0;
        ASSERT_EQ(RegOpenKeyExA(base_, nullptr, 0, access, &key), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValueA(key, "Name"), status) << std::hex << access;
        RegCloseKey(key);
    }
    EXPECT_EQ(RegDeleteValueA(0x1234, "Name"), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegDeleteValueA(HKEY_USERS, "Name"), ERROR_FILE_NOT_FOUND);
}

struct KeyCase {
    const char* label;
    HKEY parent;  // 0: the fixture's key
    const char* path;
    LONG status;
    const char* gone;  // below the fixture's key, afterwards; or null
};

TEST_F(DeleteTest, DeleteKeyTakesOnlyKeysWithoutSubkeys) {
    const std::string too_long(256, 'k');
    const std::string user = std::to_string(getuid());
    const std::string below_users = user + "\\Software\\QDel\\Gone";
    ASSERT_EQ(put_string(base_, "Gone", "v", "x"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(base_, "Trail", "v", "x"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".qdel", "", "file"), ERROR_SUCCESS);
    const std::vector<KeyCase> cases = {
        {"a key with subkeys (documented: it cannot have any)", 0, "Parent", ERROR_ACCESS_DENIED,
         nullptr},
        {"a leaf, named in another case, with its values", 0, "LEAF", ERROR_SUCCESS, "Leaf"},
        {"already gone", 0, "Leaf", ERROR_FILE_NOT_FOUND, nullptr},
        {"two levels down", 0, "Parent\\Child", ERROR_SUCCESS, "Parent\\Child"},
        {"then the parent, now a leaf", 0, "Parent", ERROR_SUCCESS, "Parent"},
        {"below a missing key", 0, "Missing\\Child", ERROR_FILE_NOT_FOUND, nullptr},
        {"trailing backslash (Wine)", 0, "Trail\\", ERROR_SUCCESS, "Trail"},
        {"leading backslash (Wine)", 0, "\\Gone", ERROR_BAD_PATHNAME, nullptr},
        {"name past the documented limit (Wine: 2)", 0, too_long.c_str(), ERROR_INVALID_PARAMETER,
         nullptr},
        {"through HKEY_USERS\\<uid>", HKEY_USERS, below_users.c_str(), ERROR_SUCCESS, "Gone"},
        {"another user's hive", HKEY_USERS, "S-1-5-18\\Software", ERROR_FILE_NOT_FOUND, nullptr},
        {"through HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT, ".qdel", ERROR_SUCCESS, nullptr},
        {"gone from HKLM\\Software\\Classes too", HKEY_LOCAL_MACHINE, "Software\\Classes\\.qdel",
         ERROR_FILE_NOT_FOUND, nullptr},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(RegDeleteKeyA(c.parent ? c.parent : base_, c.path), c.status) << c.label;
        if (c.gone) {
            EXPECT_FALSE(exists(c.gone)) << c.label;
        }
    }
    // A key made again at a deleted key's path starts empty.
    native::RegistryKey again;
    ASSERT_EQ(again.create(base_, "Leaf"), ERROR_SUCCESS);
    char name[16];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumValueA(again.get(), 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
}

TEST_F(DeleteTest, KeysThatAreNeverDeleted) {
    const std::string user = std::to_string(getuid());
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Vendor", "v", "x"), ERROR_SUCCESS);
    const std::vector<KeyCase> cases = {
        {"HKEY_CURRENT_USER itself (Wine)", HKEY_CURRENT_USER, "", ERROR_ACCESS_DENIED, nullptr},
        {"HKEY_LOCAL_MACHINE itself (Wine)", HKEY_LOCAL_MACHINE, "", ERROR_ACCESS_DENIED, nullptr},
        {"HKEY_CLASSES_ROOT itself (Wine)", HKEY_CLASSES_ROOT, "", ERROR_ACCESS_DENIED, nullptr},
        {"HKEY_USERS itself (Wine)", HKEY_USERS, "", ERROR_ACCESS_DENIED, nullptr},
        {"the current user's hive in HKEY_USERS", HKEY_USERS, user.c_str(), ERROR_ACCESS_DENIED,
         nullptr},
        {"HKLM\\Software, which holds keys (Wine)", HKEY_LOCAL_MACHINE, "Software",
         ERROR_ACCESS_DENIED, nullptr},
        // Nothing can be made directly below HKLM, so what is there stays.
        {"HKLM\\System, without subkeys", HKEY_LOCAL_MACHINE, "System", ERROR_ACCESS_DENIED,
         nullptr},
        {"HKLM\\Software\\Classes, which HKEY_CLASSES_ROOT stands for", HKEY_LOCAL_MACHINE,
         "Software\\Classes", ERROR_ACCESS_DENIED, nullptr},
        {"a null name (documented)", HKEY_CURRENT_USER, nullptr, ERROR_INVALID_PARAMETER, nullptr},
        {"a forged handle", 0x1234, "Software", ERROR_INVALID_HANDLE, nullptr},
    };
    for (const KeyCase& c : cases) {
        EXPECT_EQ(RegDeleteKeyA(c.parent, c.path), c.status) << c.label;
    }
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Vendor", "v"), "x");
    // A handle to a root deletes nothing through the empty name either.
    HKEY root = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "", 0, KEY_ALL_ACCESS, &root), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(root, ""), ERROR_ACCESS_DENIED);
    RegCloseKey(root);
    HKEY classes = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "", 0, KEY_ALL_ACCESS, &classes), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(classes, ""), ERROR_ACCESS_DENIED);
    RegCloseKey(classes);
}

TEST_F(DeleteTest, DeleteKeyIgnoresTheParentHandlesRights) {
    // Documented: the access rights of the handle do not affect the delete.
    for (const REGSAM access : {REGSAM{0}, REGSAM{KEY_QUERY_VALUE}, REGSAM{KEY_READ}}) {
        ASSERT_EQ(put_string(base_, "Doomed", "v", "x"), ERROR_SUCCESS);
        HKEY parent = 0;
        ASSERT_EQ(RegOpenKeyExA(base_, nullptr, 0, access, &parent), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKeyA(parent, "Doomed"), ERROR_SUCCESS) << std::hex << access;
        RegCloseKey(parent);
        EXPECT_FALSE(exists("Doomed"));
    }
}

TEST_F(DeleteTest, EmptyNameDeletesTheHandlesOwnKey) {
    // The documentation does not say; Wine deletes the key the handle names, when it has no
    // subkeys.
    HKEY parent = 0;
    ASSERT_EQ(RegOpenKeyExA(base_, "Parent", 0, KEY_READ, &parent), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(parent, ""), ERROR_ACCESS_DENIED);
    RegCloseKey(parent);
    HKEY leaf = 0;
    ASSERT_EQ(RegOpenKeyExA(base_, "Leaf", 0, KEY_READ, &leaf), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(leaf, ""), ERROR_SUCCESS);
    EXPECT_FALSE(exists("Leaf"));
    EXPECT_EQ(RegDeleteKeyA(leaf, ""), ERROR_KEY_DELETED);
    EXPECT_EQ(RegCloseKey(leaf), ERROR_SUCCESS);
}

struct HandleCall {
    const char* label;
    std::function<LONG(HKEY)> call;
};

// Every call a handle can make, but closing it.
const std::vector<HandleCall>& every_call() {
    static const std::vector<HandleCall> calls = {
        {"query a value",
         [](HKEY key) {
             char data[32];
             DWORD size = sizeof data;
             return RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(data),
                                     &size);
         }},
        {"store a value",
         [](HKEY key) {
             const BYTE data[] = {'n', 0};
             return RegSetValueExA(key, "v", 0, REG_SZ, data, sizeof data);
         }},
        {"create a subkey",
         [](HKEY key) {
             HKEY sub = 0;
             const LONG status =
                 RegCreateKeyExA(key, "Sub", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, nullptr);
             RegCloseKey(sub);
             return status;
         }},
        {"open a subkey",
         [](HKEY key) {
             HKEY sub = 0;
             const LONG status = RegOpenKeyExA(key, "Sub", 0, KEY_READ, &sub);
             RegCloseKey(sub);
             return status;
         }},
        {"open the key again",
         [](HKEY key) {
             HKEY same = 0;
             const LONG status = RegOpenKeyExA(key, "", 0, KEY_READ, &same);
             RegCloseKey(same);
             return status;
         }},
        {"list subkeys",
         [](HKEY key) {
             char name[16];
             DWORD length = sizeof name;
             return RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
         }},
        {"list values",
         [](HKEY key) {
             char name[16];
             DWORD length = sizeof name;
             return RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
         }},
        {"delete a value", [](HKEY key) { return RegDeleteValueA(key, "v"); }},
        {"delete a subkey", [](HKEY key) { return RegDeleteKeyA(key, "Sub"); }},
        {"delete itself", [](HKEY key) { return RegDeleteKeyA(key, ""); }},
    };
    return calls;
}

TEST_F(DeleteTest, HandleToADeletedKeyReportsItDeletedEvenAfterTheKeyIsMadeAgain) {
    // The newest key: its row id is the one a new key would take if ids were reused.
    ASSERT_EQ(put_string(base_, "Newest", "v", "old"), ERROR_SUCCESS);
    HKEY doomed = 0;
    ASSERT_EQ(RegOpenKeyExA(base_, "Newest", 0, KEY_ALL_ACCESS, &doomed), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKeyA(base_, "Newest"), ERROR_SUCCESS);
    for (const HandleCall& c : every_call()) {
        EXPECT_EQ(c.call(doomed), ERROR_KEY_DELETED) << c.label;
    }
    // The old handle must not reach the key made again at the same path, nor its subkey.
    ASSERT_EQ(put_string(base_, "Newest", "v", "new"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(base_, "Newest\\Sub", "v", "new"), ERROR_SUCCESS);
    for (const HandleCall& c : every_call()) {
        EXPECT_EQ(c.call(doomed), ERROR_KEY_DELETED) << c.label << ", key made again";
    }
    EXPECT_EQ(RegCloseKey(doomed), ERROR_SUCCESS);
    EXPECT_EQ(get_string(base_, "Newest", "v"), "new");
    EXPECT_EQ(get_string(base_, "Newest\\Sub", "v"), "new");
}

}  // namespace
}  // namespace quorvel::service::testing
