// The exports' calling convention, seen from the machine: a host that pushes the arguments
// and calls must find ESP where it was, the arguments having been removed by the callee.
// A cdecl export would leave them behind; one with a different argument count would take
// too many or too few.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "esp_drift.h"
#include "tools/host/quorvel_library.h"

namespace {

std::uint32_t word(const void* pointer) {
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

std::uint32_t __cdecl cdecl_of_three(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return a + b + c;
}
std::uint32_t __stdcall stdcall_of_three(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    return a * 100 + b * 10 + c;
}

// The helper itself first: it must tell the two conventions apart and pass the arguments
// in order, or its zero for the exports would prove nothing.
TEST(CallingConvention, HelperTellsCdeclFromStdcall) {
    const std::uint32_t args[] = {1, 2, 3};
    std::uint32_t result = 0;
    EXPECT_EQ(
        esp_drift_after_call(reinterpret_cast<const void*>(&cdecl_of_three), 3, args, &result),
        static_cast<std::uint32_t>(-12));
    EXPECT_EQ(result, 6u);
    EXPECT_EQ(
        esp_drift_after_call(reinterpret_cast<const void*>(&stdcall_of_three), 3, args, &result),
        0u);
    EXPECT_EQ(result, 123u);
}

TEST(CallingConvention, EveryExportRemovesExactlyItsArguments) {
    quorvel::host::Library library;
    ASSERT_TRUE(library.loaded());
    const std::uint32_t user = word(HKEY_CURRENT_USER);
    const char* path = "Software\\quorvel-tests\\CallingConvention";
    RegDeleteTreeA(HKEY_CURRENT_USER, path);

    const struct {
        const char* name;
        const void* fn;
        std::vector<std::uint32_t> args;
    } calls[] = {
        {"GetReservedKey", reinterpret_cast<const void*>(library.GetReservedKey), {2}},
        {"SetValueData",
         reinterpret_cast<const void*>(library.SetValueData),
         {user, word(path), word("value"), word("pushed")}},
        {"GetValueData",
         reinterpret_cast<const void*>(library.GetValueData),
         {user, word(path), word("value")}},
        {"GetSubKey", reinterpret_cast<const void*>(library.GetSubKey), {user, word(path)}},
    };
    std::uint32_t results[4] = {};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(calls[i].name);
        EXPECT_EQ(
            esp_drift_after_call(calls[i].fn, static_cast<std::uint32_t>(calls[i].args.size()),
                                 calls[i].args.data(), &results[i]),
            0u);
    }
    // The results show the arguments arrived in their places.
    EXPECT_EQ(results[0], 0x80000002u);
    EXPECT_EQ(results[1], 1u);
    EXPECT_STREQ(reinterpret_cast<const char*>(static_cast<std::uintptr_t>(results[2])), "pushed");
    EXPECT_NE(results[3], 0u);
    if (results[3] != 0)
        RegCloseKey(reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(results[3])));
    RegDeleteTreeA(HKEY_CURRENT_USER, path);
}

}  // namespace
