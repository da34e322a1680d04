// No key handle leaks across a long run of reads and writes, seen from the process.
//
// Wine's GetProcessHandleCount answers 0, so the count is read another way: the platform
// hands out the lowest free handle, so a key opened after the run gets the same handle as
// one opened before it only if every handle the run took was given back.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/native/registry_key.h"
#include "tools/host/quorvel_library.h"

namespace {

constexpr const char* kPath = "Software\\quorvel-tests\\HandleLeak";

HKEY probe_next_handle() {
    quorvel::native::RegistryKey key;
    EXPECT_EQ(key.open(HKEY_CURRENT_USER, "Software"), ERROR_SUCCESS);
    return key.get();  // closed as it goes: only its value is wanted
}

TEST(HandleLeak, LongRunLeavesTheHandleCountFlat) {
    quorvel::host::Library quorvel;
    ASSERT_TRUE(quorvel.loaded());
    const std::uint32_t user = quorvel.GetReservedKey(1);
    ASSERT_EQ(quorvel.SetValueData(user, kPath, "v", "x"), 1);
    const std::uint32_t readonly = quorvel.GetSubKey(user, kPath);
    ASSERT_NE(readonly, 0u);

    const HKEY before = probe_next_handle();
    for (int i = 0; i < 5000; ++i) {
        quorvel.GetValueData(user, kPath, "v");        // found
        quorvel.GetValueData(user, kPath, "missing");  // key opened, value missing
        quorvel.GetValueData(user, "Software\\quorvel-tests\\no such key", "v");
        quorvel.SetValueData(user, kPath, "v", "y");
        quorvel.SetValueData(readonly, "", "v", nullptr);  // refused before any key is opened
    }
    EXPECT_EQ(probe_next_handle(), before);

    // The probe itself must be able to see a leak.
    quorvel::native::RegistryKey leaked;
    leaked.open(HKEY_CURRENT_USER, "Software");
    EXPECT_NE(probe_next_handle(), before);
    RegCloseKey(reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(readonly)));
}

}  // namespace
