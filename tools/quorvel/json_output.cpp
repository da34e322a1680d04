#include "json_output.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#include "json_text.h"
#include "reg_text.h"
#include "value_listing.h"
#include "value_types.h"

namespace quorvel::tool {
namespace {

std::string text_before_zero(const std::vector<std::uint8_t>& data) {
    std::string text;
    for (std::uint8_t byte : data) {
        if (byte == 0) break;
        text += static_cast<char>(byte);
    }
    return text;
}

std::string hex_digits(const std::vector<std::uint8_t>& data) {
    std::string shown = shown_value(kRegBinary, data);
    shown.pop_back();  // its newline
    return shown;
}

std::string json_data(const RegValue& value) {
    const std::vector<std::uint8_t>& data = value.data;
    switch (value.type) {
        case kRegSz:
        case kRegExpandSz:
            return json_string(text_before_zero(data));
        case kRegMultiSz:
            if (const std::optional<std::vector<std::string>> items = multi_string_items(data)) {
                std::string array = "[";
                for (const std::string& item : *items) {
                    if (array.size() > 1) array += ", ";
                    array += json_string(item);
                }
                return array + "]";
            }
            break;
        case kRegDword:
        case kRegQword:
            if (data.size() == (value.type == kRegDword ? 4u : 8u)) {
                char number[24];
                std::snprintf(number, sizeof number, "%" PRIu64, little_endian(data));
                return number;
            }
            break;
        default:
            break;
    }
    return json_string(hex_digits(data));
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    char escape[8];
    for (char16_t unit : to_utf16(text)) {
        switch (unit) {
            case u'"':
                out += "\\\"";
                break;
            case u'\\':
                out += "\\\\";
                break;
            case u'\n':
                out += "\\n";
                break;
            case u'\r':
                out += "\\r";
                break;
            case u'\t':
                out += "\\t";
                break;
            default:
                if (unit < 0x20 || unit >= 0x7f) {
                    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
                    out += escape;
                } else {
                    out += static_cast<char>(unit);
                }
        }
    }
    return out + "\"";
}

std::string json_value(const RegValue& value) {
    return "{\"name\": " + json_string(value.name) +
           ", \"type\": " + json_string(type_name(value.type)) + ", \"data\": " + json_data(value) +
           "}";
}

std::string json_key(const std::string& full_path, const std::vector<std::string>& subkeys,
                     const std::vector<RegValue>& values) {
    std::string out = "{\"key\": " + json_string(full_path) + ", \"subkeys\": [";
    for (std::size_t i = 0; i < subkeys.size(); ++i) {
        if (i > 0) out += ", ";
        out += json_string(subkeys[i]);
    }
    out += "], \"values\": [";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += json_value(values[i]);
    }
    return out + "]}";
}

}  // namespace quorvel::tool
