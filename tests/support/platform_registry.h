// The platform's own registry functions, used to make fixtures of every value type and to
// look at what the library stored without going through the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native_registry.h"

namespace quorvel::test_support {

// A key handle as the library's exports take and return it.
using Key = std::uint32_t;

HKEY to_hkey(Key key);
Key from_hkey(HKEY key);

// The bytes of text, with its zero byte unless told otherwise.
std::vector<std::uint8_t> text_bytes(const std::string& text, bool with_zero = true);

// Opens or creates path below parent and stores bytes as a value of the given type.
LONG put_value(Key parent, const std::string& path, const char* name, DWORD type,
               const std::vector<std::uint8_t>& bytes);

struct StoredValue {
    LONG status = ERROR_FILE_NOT_FOUND;
    DWORD type = REG_NONE;
    std::vector<std::uint8_t> bytes;
};
StoredValue stored_value(Key parent, const std::string& path, const char* name);

bool key_exists(Key parent, const std::string& path);

// Windows keeps its registry between runs, so each test clears its own key first. On Linux
// every test program has fresh hive files of its own instead (registry_sandbox.h).
void remove_key_tree(Key parent, const std::string& path);

}  // namespace quorvel::test_support
