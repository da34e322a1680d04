// Typed values on the command line: the type names the platform's reg tool uses, data in
// the forms `reg add /d` takes, and how `quorvel get` shows each type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::tool {

// REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD or REG_BINARY, in any case.
std::optional<std::uint32_t> settable_type(std::string_view name);

// The bytes to store for data given as `reg add` takes them: text for the string types
// (stored with its terminating zero), items separated by \0 for REG_MULTI_SZ, a decimal or
// 0x-hex number for REG_DWORD and REG_QWORD, hex digits for REG_BINARY. Nullopt with the
// reason in *error when the data do not have that form.
std::optional<std::vector<std::uint8_t>> data_for_type(std::uint32_t type, std::string_view text,
                                                       std::string* error);

// The items of REG_MULTI_SZ data, or nullopt when the data are not such a list.
std::optional<std::vector<std::string>> multi_string_items(const std::vector<std::uint8_t>& data);

// What `get` prints, each line ending in a newline: the text for string types (up to its
// first zero byte), one item a line for REG_MULTI_SZ, the decimal number for REG_DWORD and
// REG_QWORD, and lower-case hex digits for anything else, REG_BINARY among them, or for
// data that do not have the form their type says.
std::string shown_value(std::uint32_t type, const std::vector<std::uint8_t>& data);

}  // namespace quorvel::tool
