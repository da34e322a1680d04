// Writing into a key whose security grants the caller reading only. Wine lets a key that
// was opened for reading create keys below it, so the read-only parent case of the
// behaviour suite is skipped there; a key's own access list is what Wine does enforce,
// and through it the library's answer to a refused write is seen on this build too.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/native/registry_key.h"
#include "tools/host/quorvel_library.h"

namespace {

using quorvel::native::RegistryKey;

constexpr const char* kBase = "Software\\quorvel-tests\\DeniedKey";
constexpr const char* kLocked = "Software\\quorvel-tests\\DeniedKey\\read only";

// Sets the key's access list: everyone may read and nothing more, or, with no list at
// all, everyone may do anything.
LONG set_access(HKEY key, bool read_only) {
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone)) {
        return static_cast<LONG>(GetLastError());
    }
    alignas(DWORD) unsigned char acl_storage[256];
    auto* acl = reinterpret_cast<PACL>(acl_storage);
    InitializeAcl(acl, sizeof acl_storage, ACL_REVISION);
    AddAccessAllowedAce(acl, ACL_REVISION, KEY_READ, everyone);
    SECURITY_DESCRIPTOR descriptor;
    InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
    SetSecurityDescriptorDacl(&descriptor, TRUE, read_only ? acl : nullptr, FALSE);
    const LONG status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, &descriptor);
    FreeSid(everyone);
    return status;
}

class DeniedKey : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(library.loaded());
        TearDown();
        RegistryKey key;
        ASSERT_EQ(key.create(HKEY_CURRENT_USER, kLocked), ERROR_SUCCESS);
        ASSERT_EQ(key.set_text("kept", "before"), ERROR_SUCCESS);
        ASSERT_EQ(set_access(key.get(), true), ERROR_SUCCESS);
        key.close();

        if (RegistryKey().open(HKEY_CURRENT_USER, kLocked, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
            GTEST_SKIP() << "the platform ignores the key's access list";
        }
    }
    // The owner may always change the list; with it gone the key can be deleted.
    void TearDown() override {
        RegistryKey key;
        if (key.open(HKEY_CURRENT_USER, kLocked, WRITE_DAC) == ERROR_SUCCESS) {
            set_access(key.get(), false);
        }
        key.close();
        RegDeleteTreeA(HKEY_CURRENT_USER, kBase);
    }

    std::uint32_t user() const { return library.GetReservedKey(1); }

    quorvel::host::Library library;
};

TEST_F(DeniedKey, WriteGivesZeroAndLeavesTheKeyAsItWas) {
    EXPECT_EQ(library.SetValueData(user(), kLocked, "kept", "after"), 0);
    EXPECT_EQ(library.SetValueData(user(), kLocked, "new", "text"), 0);
    // Reading is still granted.
    EXPECT_STREQ(library.GetValueData(user(), kLocked, "kept"), "before");
    RegistryKey key;
    ASSERT_EQ(key.open(HKEY_CURRENT_USER, kLocked), ERROR_SUCCESS);
    std::vector<std::uint8_t> bytes;
    EXPECT_EQ(key.query("new", &bytes), ERROR_FILE_NOT_FOUND);
}

}  // namespace
