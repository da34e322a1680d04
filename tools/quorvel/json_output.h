// Output a script can parse: `get --json` prints one value object, `list --json` an array of
// key objects (README and quorvel(1) give the shape). Every string is pure ASCII JSON: text
// beyond ASCII goes as \u escapes, so no reader's idea of the encoding matters.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "reg_file.h"

namespace quorvel::tool {

// "..." for text in the registry's code page.
std::string json_string(std::string_view text);

// {"name": "...", "type": "REG_DWORD", "data": 42}: data is a string for REG_SZ and
// REG_EXPAND_SZ, an array of strings for REG_MULTI_SZ, a number for REG_DWORD and REG_QWORD,
// and a string of hex digits for any other type or for data not of their type's form.
std::string json_value(const RegValue& value);

// {"key": "HKEY_CURRENT_USER\\...", "subkeys": [...], "values": [...]}
std::string json_key(const std::string& full_path, const std::vector<std::string>& subkeys,
                     const std::vector<RegValue>& values);

}  // namespace quorvel::tool
