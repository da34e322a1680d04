#include "value_listing.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "reg_text.h"
#include "value_types.h"

namespace quorvel::tool {
namespace {

bool ends_in_single_zero(const std::vector<std::uint8_t>& data) {
    if (data.empty() || data.back() != 0) return false;
    for (std::size_t i = 0; i + 1 < data.size(); ++i) {
        if (data[i] == 0) return false;
    }
    return true;
}

// "a" "b" for the strings of a REG_MULTI_SZ; nullopt when the data are not such a list.
std::optional<std::string> quoted_strings(const std::vector<std::uint8_t>& data) {
    const std::optional<std::vector<std::string>> items = multi_string_items(data);
    if (!items) return std::nullopt;
    std::string out;
    for (const std::string& item : *items) {
        if (!out.empty()) out += ' ';
        out += quote_reg_string(item);
    }
    return out;
}

std::string shown_data(const RegValue& value) {
    const std::vector<std::uint8_t>& data = value.data;
    char number[48];
    switch (value.type) {
        case kRegSz:
        case kRegExpandSz:
            if (ends_in_single_zero(data)) {
                return quote_reg_string(std::string(data.begin(), data.end() - 1));
            }
            break;
        case kRegMultiSz: {
            std::optional<std::string> strings = quoted_strings(data);
            if (strings) return *strings;
            break;
        }
        case kRegDword:
            if (data.size() == 4) {
                const std::uint64_t n = little_endian(data);
                std::snprintf(number, sizeof number, "0x%08" PRIx64 " (%" PRIu64 ")", n, n);
                return number;
            }
            break;
        case kRegQword:
            if (data.size() == 8) {
                const std::uint64_t n = little_endian(data);
                std::snprintf(number, sizeof number, "0x%016" PRIx64 " (%" PRIu64 ")", n, n);
                return number;
            }
            break;
        default:
            break;
    }
    return hex_list(data);
}

}  // namespace

std::string type_name(std::uint32_t type) {
    static constexpr const char* kNames[] = {"REG_NONE",
                                             "REG_SZ",
                                             "REG_EXPAND_SZ",
                                             "REG_BINARY",
                                             "REG_DWORD",
                                             "REG_DWORD_BIG_ENDIAN",
                                             "REG_LINK",
                                             "REG_MULTI_SZ",
                                             "REG_RESOURCE_LIST",
                                             "REG_FULL_RESOURCE_DESCRIPTOR",
                                             "REG_RESOURCE_REQUIREMENTS_LIST",
                                             "REG_QWORD"};
    if (type < sizeof kNames / sizeof kNames[0]) return kNames[type];
    char name[24];
    std::snprintf(name, sizeof name, "hex(%x)", static_cast<unsigned>(type));
    return name;
}

std::string listing_line_for_subkey(const std::string& name) {
    return "[" + name + "]";
}

std::string listing_line_for_value(const RegValue& value) {
    std::string line = value.name.empty() ? "@" : quote_reg_string(value.name);
    line += ' ';
    line += type_name(value.type);
    const std::string data = shown_data(value);
    if (!data.empty()) {
        line += ' ';
        line += data;
    }
    return line;
}

}  // namespace quorvel::tool
