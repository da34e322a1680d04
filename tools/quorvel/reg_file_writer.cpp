// Writes REGEDIT4 files that the platform's reg tool imports as they are.
#include <cstdio>

#include "reg_file.h"
#include "reg_text.h"

namespace quorvel::tool {
namespace {

// The reg tool keeps each line of a hex list within 80 columns, the continuing backslash
// included, and indents the following lines by two spaces.
constexpr std::size_t kLineWidth = 79;

void append_wrapped_hex(const std::vector<std::uint8_t>& data, std::size_t column,
                        std::string* out) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (column + 3 > kLineWidth) {
            *out += "\\\r\n  ";
            column = 2;
        }
        *out += kDigits[data[i] >> 4];
        *out += kDigits[data[i] & 0xF];
        column += 2;
        if (i + 1 < data.size()) {
            *out += ',';
            ++column;
        }
    }
}

void append_value(const RegValue& value, std::string* out) {
    std::string line = value.name.empty() ? "@" : quote_reg_string(value.name);
    line += '=';
    if (value.remove) {
        line += '-';
    } else if (is_quotable_string(value.type, value.data)) {
        const std::string text(value.data.begin(), value.data.end() - 1);
        line += quote_reg_string(text);
    } else if (value.type == kRegDword && value.data.size() == 4) {
        char number[16];
        std::snprintf(number, sizeof number, "dword:%08x",
                      static_cast<unsigned>(little_endian(value.data)));
        line += number;
    } else {
        line += hex_prefix(value.type);
        const std::size_t column = line.size();
        *out += line;
        append_wrapped_hex(value.data, column, out);
        *out += "\r\n";
        return;
    }
    *out += line;
    *out += "\r\n";
}

}  // namespace

const RegKey* key_that_cannot_be_written(const RegDocument& document) {
    for (const RegKey& key : document.keys) {
        if (key.path.find_first_of("\r\n") != std::string::npos) return &key;
    }
    return nullptr;
}

std::string write_reg_file(const RegDocument& document) {
    std::string out = "REGEDIT4\r\n";
    for (const RegKey& key : document.keys) {
        out += "\r\n[";
        if (key.remove) out += '-';
        out += key.path;
        out += "]\r\n";
        for (const RegValue& value : key.values) append_value(value, &out);
    }
    out += "\r\n";
    return out;
}

}  // namespace quorvel::tool
