#include "value_types.h"

#include <cinttypes>
#include <cstdio>

#include "reg_file.h"
#include "reg_text.h"
#include "root_names.h"
#include "value_listing.h"

namespace quorvel::tool {
namespace {

constexpr std::uint32_t kSettableTypes[] = {kRegSz,    kRegExpandSz, kRegMultiSz,
                                            kRegDword, kRegQword,    kRegBinary};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decimal, or hex after 0x, as `reg add` reads numbers; nothing else, no sign, no overflow.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t max) {
    if (text.empty()) return 0;  // `reg add /t REG_DWORD /d ""` stores 0
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    if (hex) text.remove_prefix(2);
    const std::uint64_t base = hex ? 16 : 10;
    std::uint64_t value = 0;
    for (char c : text) {
        const int digit = hex ? hex_digit(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
        if (digit < 0) return std::nullopt;
        if (value > (max - static_cast<std::uint64_t>(digit)) / base) return std::nullopt;
        value = value * base + static_cast<std::uint64_t>(digit);
    }
    return value;
}

std::vector<std::uint8_t> little_endian_bytes(std::uint64_t value, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return bytes;
}

// Hex digits; an odd count reads as if it had a leading zero, as `reg add` reads it.
std::optional<std::vector<std::uint8_t>> binary(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    if (text.size() % 2 != 0) {
        const int digit = hex_digit(text[0]);
        if (digit < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(digit));
        i = 1;
    }
    for (; i < text.size(); i += 2) {
        const int high = hex_digit(text[i]);
        const int low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return bytes;
}

// Items separated by the two characters \0; one separator may end the list. An empty item
// inside the list is refused: it would end the list where the platform reads it.
std::optional<std::vector<std::uint8_t>> multi_string(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    while (!text.empty()) {
        const std::size_t separator = text.find("\\0");
        const std::string_view item = text.substr(0, separator);
        if (item.empty()) return std::nullopt;
        bytes.insert(bytes.end(), item.begin(), item.end());
        bytes.push_back(0);
        if (separator == std::string_view::npos) break;
        text.remove_prefix(separator + 2);
    }
    bytes.push_back(0);
    return bytes;
}

std::string hex_digits(const std::vector<std::uint8_t>& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : data) {
        out += kDigits[byte >> 4];
        out += kDigits[byte & 15];
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> multi_string_items(const std::vector<std::uint8_t>& data) {
    if (data.empty() || data.back() != 0) return std::nullopt;
    std::vector<std::string> items;
    std::size_t start = 0;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (data[i] != 0) continue;
        if (i == start) {
            for (std::size_t j = i; j < data.size(); ++j) {
                if (data[j] != 0) return std::nullopt;
            }
            break;
        }
        items.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(start),
                           data.begin() + static_cast<std::ptrdiff_t>(i));
        start = i + 1;
    }
    return items;
}

std::optional<std::uint32_t> settable_type(std::string_view name) {
    for (std::uint32_t type : kSettableTypes) {
        if (same_ignoring_case(name, type_name(type))) return type;
    }
    return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> data_for_type(std::uint32_t type, std::string_view text,
                                                       std::string* error) {
    std::optional<std::vector<std::uint8_t>> bytes;
    switch (type) {
        case kRegSz:
        case kRegExpandSz:
            bytes.emplace(text.begin(), text.end());
            bytes->push_back(0);
            return bytes;
        case kRegMultiSz:
            bytes = multi_string(text);
            if (!bytes) *error = "REG_MULTI_SZ data are items separated by \\0, none of them empty";
            return bytes;
        case kRegDword:
            if (const std::optional<std::uint64_t> n = number(text, 0xffffffffu)) {
                return little_endian_bytes(*n, 4);
            }
            *error = "REG_DWORD data are a number from 0 to 4294967295, decimal or 0x hex";
            return std::nullopt;
        case kRegQword:
            if (const std::optional<std::uint64_t> n = number(text, UINT64_MAX)) {
                return little_endian_bytes(*n, 8);
            }
            *error =
                "REG_QWORD data are a number from 0 to 18446744073709551615, decimal or 0x hex";
            return std::nullopt;
        case kRegBinary:
            bytes = binary(text);
            if (!bytes) *error = "REG_BINARY data are hex digits, e.g. 0a1b2c";
            return bytes;
        default:
            *error = "the type cannot be set";
            return std::nullopt;
    }
}

std::string shown_value(std::uint32_t type, const std::vector<std::uint8_t>& data) {
    char text[32];
    switch (type) {
        case kRegSz:
        case kRegExpandSz: {
            std::string shown;
            for (std::uint8_t byte : data) {
                if (byte == 0) break;
                shown += static_cast<char>(byte);
            }
            return shown + "\n";
        }
        case kRegMultiSz:
            if (const std::optional<std::vector<std::string>> items = multi_string_items(data)) {
                std::string shown;
                for (const std::string& item : *items) shown += item + "\n";
                return shown;
            }
            break;
        case kRegDword:
        case kRegQword:
            if (data.size() == (type == kRegDword ? 4u : 8u)) {
                std::snprintf(text, sizeof text, "%" PRIu64 "\n", little_endian(data));
                return text;
            }
            break;
        default:
            break;
    }
    return hex_digits(data) + "\n";
}

}  // namespace quorvel::tool
