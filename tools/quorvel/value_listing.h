// How `quorvel list` shows a key's contents: one line per subkey, then one per value, in
// .reg notation so that names and strings with spaces, quotes or line breaks stay readable.
#pragma once

#include <cstdint>
#include <string>

#include "reg_file.h"

namespace quorvel::tool {

// REG_SZ, REG_DWORD, ... for the platform's types; hex(N) for any other.
std::string type_name(std::uint32_t type);

// [name]
std::string listing_line_for_subkey(const std::string& name);

// NAME TYPE DATA: NAME is @ for the default value, else quoted; DATA is a quoted string for
// string types (each string of a REG_MULTI_SZ quoted on its own), 0x... (decimal) for
// numbers, hex bytes otherwise, and for any data that do not have the form their type says.
std::string listing_line_for_value(const RegValue& value);

}  // namespace quorvel::tool
