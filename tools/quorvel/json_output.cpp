#include "tools/quorvel/json_output.h"

#include <cinttypes>
#include <cstdio>
#include <optional>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "tools/quorvel/reg_text.h"
#include "tools/quorvel/value_listing.h"
#include "tools/quorvel/value_types.h"

namespace quorvel::tool {
namespace {

#if defined(_WIN32)
// The ANSI code page, as the system converts it.
std::u16string to_utf16(std::string_view text) {
    if (text.empty()) return {};
    const int length = static_cast<int>(text.size());
    const int size = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    if (size <= 0) return {};
    std::u16string wide(static_cast<std::size_t>(size), u'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), length, reinterpret_cast<wchar_t*>(wide.data()),
                        size);
    return wide;
}
#else
// UTF-8, the service's text; a byte that is not part of well-formed UTF-8 becomes U+FFFD,
// which is all that valid JSON can say of it.
std::u16string to_utf16(std::string_view text) {
    std::u16string out;
    std::size_t i = 0;
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    while (i < text.size()) {
        const unsigned char lead = byte(i);
        std::size_t length = 0;
        char32_t code = 0;
        if (lead < 0x80) {
            length = 1;
            code = lead;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
            code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            code = lead & 0x07;
        }
        bool valid = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            valid = (byte(i + k) & 0xc0) == 0x80;
            code = (code << 6) | (byte(i + k) & 0x3f);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if (valid && ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
                      (length == 4 && (code < 0x10000 || code > 0x10ffff)))) {
            valid = false;
        }
        if (!valid) {
            out += u'\ufffd';
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<char16_t>(0xd800 + (code >> 10));
            out += static_cast<char16_t>(0xdc00 + (code & 0x3ff));
        } else {
            out += static_cast<char16_t>(code);
        }
        i += length;
    }
    return out;
}
#endif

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
