// What every behaviour test starts from: the library loaded by name, as a host loads it,
// and a key of the test's own below the current user's root, so that tests running in
// parallel against one registry never meet.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/native/registry_key.h"
#include "tests/support/platform_registry.h"
#include "tools/host/quorvel_library.h"

namespace quorvel::behaviour {

using namespace test_support;
using native::RegistryKey;

inline constexpr std::int32_t kCurrentUserSelector = 1;

// Text that shows where it was cut or shifted: no two neighbouring characters are equal.
std::string patterned_text(std::size_t length);

class BehaviourTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // The current user's root as the library gives it, for the library's calls; fixtures
    // are made and looked at through the platform's own root, so that a wrong root shows.
    Key user() const { return library.GetReservedKey(kCurrentUserSelector); }
    static Key platform_user() { return from_hkey(HKEY_CURRENT_USER); }
    // The test's own key path, or a path below it.
    const std::string& base() const { return base_; }
    std::string below(const std::string& relative) const { return base_ + "\\" + relative; }

    void put(const std::string& path, const char* name, DWORD type,
             const std::vector<std::uint8_t>& bytes) {
        ASSERT_EQ(put_value(platform_user(), path, name, type, bytes), ERROR_SUCCESS)
            << "fixture value " << name << " in " << path;
    }
    void put_text(const std::string& path, const char* name, const std::string& text) {
        put(path, name, REG_SZ, text_bytes(text));
    }
    StoredValue stored(const std::string& path, const char* name) const {
        return stored_value(platform_user(), path, name);
    }
    std::string read(const std::string& path, const char* name) const {
        return library.GetValueData(user(), path.c_str(), name);
    }

    host::Library library;

  private:
    std::string base_;
};

}  // namespace quorvel::behaviour
