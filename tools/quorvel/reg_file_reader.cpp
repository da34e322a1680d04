// Reads .reg files, REGEDIT4 and version 5.00, in the 8-bit code page, UTF-16LE or UTF-8 with
// a byte order mark, into a document. The whole file is read before anything is stored, so that a
// fault anywhere in it leaves the registry untouched; every fault names the line it was found on.
#include <algorithm>
#include <cctype>
#include <optional>
#include <utility>

#include "reg_file.h"
#include "root_names.h"

namespace quorvel::tool {
namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";

struct Line {
    std::string text;
    std::size_t number;
};

struct Fault {
    RegFileError error;
};

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
    return text;
}

void skip_blanks(std::string_view* text) {
    while (!text->empty() && is_blank(text->front())) text->remove_prefix(1);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Up to max_digits hex digits taken from the front of text; nullopt when there is none.
// Further digits stay in text, for the caller to refuse as what follows the number.
std::optional<std::uint32_t> take_hex_number(std::string_view* text, std::size_t max_digits) {
    std::uint32_t value = 0;
    std::size_t digits = 0;
    while (digits < max_digits && !text->empty() && hex_digit(text->front()) >= 0) {
        value = (value << 4) | static_cast<std::uint32_t>(hex_digit(text->front()));
        text->remove_prefix(1);
        ++digits;
    }
    if (digits == 0) return std::nullopt;
    return value;
}

[[noreturn]] void fail(std::size_t line, std::string reason) {
    throw Fault{RegFileError{line, std::move(reason)}};
}

bool is_string_type(std::uint32_t type) {
    return type == kRegSz || type == kRegExpandSz || type == kRegMultiSz;
}

enum class Encoding {
    kEightBit,  // the code page of the "A" functions
    kUtf16,     // little-endian, after the FF FE byte order mark
    kUtf8,      // after the EF BB BF byte order mark
};

// Splits the file into lines of 8-bit text, line numbers kept. Lines of a UTF-16 or UTF-8 file
// are brought into the code page here, all but comments, which never reach the registry.
std::vector<Line> split_lines(std::string_view bytes, Encoding encoding,
                              const CodePage& code_page) {
    std::vector<Line> lines;
    if (encoding == Encoding::kEightBit) {
        std::size_t number = 1;
        while (true) {
            const std::size_t end = bytes.find('\n');
            std::string_view text = bytes.substr(0, end);
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            if (text.find('\0') != std::string_view::npos)
                fail(number, "the line holds a NUL byte");
            lines.push_back(Line{std::string(text), number});
            if (end == std::string_view::npos) break;
            bytes.remove_prefix(end + 1);
            ++number;
        }
        return lines;
    }
    std::u16string units;
    if (encoding == Encoding::kUtf8) {
        std::size_t fault_at = 0;
        if (!utf16_from_utf8(bytes, &units, &fault_at)) {
            const std::size_t line = 1 + static_cast<std::size_t>(std::count(
                                             bytes.begin(), bytes.begin() + fault_at, '\n'));
            fail(line,
                 "the line is not UTF-8, which the file's byte order mark says it is: save the "
                 "whole file as UTF-8, as UTF-16, or in " +
                     code_page.name() + " without the mark");
        }
    } else {
        if (bytes.size() % 2 != 0) fail(0, "a UTF-16 file must have an even number of bytes");
        units.reserve(bytes.size() / 2);
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                                  (static_cast<unsigned char>(bytes[i + 1]) << 8)));
        }
    }
    std::u16string_view rest = units;
    std::size_t number = 1;
    while (true) {
        const std::size_t end = rest.find(u'\n');
        std::u16string_view wide = rest.substr(0, end);
        if (!wide.empty() && wide.back() == u'\r') wide.remove_suffix(1);
        if (wide.find(u'\0') != std::u16string_view::npos) {
            fail(number, "the line holds a NUL character");
        }
        Line line{std::string(), number};
        // A comment may hold anything: it is dropped, never converted.
        bool comment = false;
        for (const char16_t unit : wide) {
            if (unit == u' ' || unit == u'\t') continue;
            comment = unit == u';';
            break;
        }
        if (!comment && !code_page.from_utf16(wide, &line.text)) {
            fail(number,
                 "the line holds characters that " + code_page.name() + " cannot represent");
        }
        lines.push_back(std::move(line));
        if (end == std::u16string_view::npos) break;
        rest.remove_prefix(end + 1);
        ++number;
    }
    return lines;
}

class Reader {
  public:
    Reader(std::vector<Line> lines, const CodePage& code_page)
        : lines_(std::move(lines)), code_page_(code_page) {}

    RegDocument read() {
        const std::string_view header = trim(lines_.front().text);
        if (header != kHeader4 && header != kHeader5) {
            fail(1, "not a .reg file: the first line must be REGEDIT4 or " + std::string(kHeader5));
        }
        // The header, not the file's encoding, says how string data in hex form are encoded:
        // UTF-16LE under the version 5.00 header, the ANSI code page under REGEDIT4.
        utf16_string_data_ = header == kHeader5;
        for (index_ = 1; index_ < lines_.size(); ++index_) {
            const std::string_view text = trim(lines_[index_].text);
            const std::size_t number = lines_[index_].number;
            if (text.empty() || text.front() == ';') continue;
            if (text.front() == '[') {
                read_key(text, number);
            } else if (text.front() == '"' || text.front() == '@') {
                if (document_.keys.empty()) fail(number, "a value before any [key] line");
                RegValue value = read_value(text, number);
                // The platform's tools delete the key and pass over what follows it; files
                // made for them have such lines, so they are passed over here too, and said.
                if (document_.keys.back().remove) {
                    document_.warnings.push_back(RegFileError{
                        number, "the value is ignored: the file deletes its key just before"});
                    continue;
                }
                document_.keys.back().values.push_back(std::move(value));
            } else {
                fail(number, "expected a [key] line, a value line or a ; comment");
            }
        }
        return std::move(document_);
    }

  private:
    void read_key(std::string_view text, std::size_t number) {
        if (text.back() != ']') fail(number, "the key line does not end in ']'");
        // The last ']' closes the line, so key names may hold ']' themselves.
        std::string_view path = text.substr(1, text.size() - 2);
        RegKey key;
        key.line = number;
        if (!path.empty() && path.front() == '-') {
            key.remove = true;
            path.remove_prefix(1);
        }
        const std::optional<RootedPath> rooted = split_rooted_path(path);
        if (!rooted) {
            fail(number,
                 "'" + std::string(path.substr(0, path.find('\\'))) + "' is not a registry root");
        }
        if (key.remove && rooted->path.empty()) fail(number, "a root key cannot be deleted");
        check_key_names(rooted->path, number);
        key.path = std::string(path);
        document_.keys.push_back(std::move(key));
    }

    static void check_key_names(std::string_view path, std::size_t number) {
        if (path.empty()) return;
        std::size_t depth = 0;
        while (true) {
            const std::size_t slash = path.find('\\');
            if (slash == 0 || path.empty()) fail(number, "the key path has an empty key name");
            if (++depth > kMaxKeyDepth) fail(number, "the key path is deeper than 512 keys");
            if (slash == std::string_view::npos) return;
            path.remove_prefix(slash + 1);
        }
    }

    // A quoted string from the front of text, escapes resolved; text is left after it.
    static std::string take_quoted(std::string_view* text, std::size_t number) {
        std::string out;
        text->remove_prefix(1);
        while (true) {
            if (text->empty()) fail(number, "the closing quote is missing");
            const char c = text->front();
            text->remove_prefix(1);
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (text->empty()) fail(number, "the closing quote is missing");
            const char escaped = text->front();
            text->remove_prefix(1);
            switch (escaped) {
                case '\\':
                    out += '\\';
                    break;
                case '"':
                    out += '"';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                default:
                    fail(number, std::string("unknown escape sequence \\") + escaped);
            }
        }
    }

    RegValue read_value(std::string_view text, std::size_t number) {
        RegValue value;
        value.line = number;
        if (text.front() == '@') {
            text.remove_prefix(1);
        } else {
            value.name = take_quoted(&text, number);
        }
        skip_blanks(&text);
        if (text.empty() || text.front() != '=') fail(number, "expected '=' after the value name");
        text.remove_prefix(1);
        skip_blanks(&text);
        // Deleting takes a hyphen alone after the equals sign (the platform's documentation of
        // .reg files: "How to add, modify, or delete registry subkeys and values by using a
        // .reg file"); anything after it would be a guess at what was meant.
        if (!text.empty() && text.front() == '-') {
            if (text != "-")
                fail(number, "a value is deleted by \"name\"=- with nothing after the -");
            value.remove = true;
            return value;
        }
        if (!text.empty() && text.front() == '"') {
            const std::string data = take_quoted(&text, number);
            if (!trim(text).empty()) fail(number, "unexpected text after the closing quote");
            value.type = kRegSz;
            value.data.assign(data.begin(), data.end());
            value.data.push_back(0);
            return value;
        }
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) {
            fail(number, "expected a quoted string, dword:, hex: or hex(N): after '='");
        }
        const std::string_view kind = trim(text.substr(0, colon));
        text.remove_prefix(colon + 1);
        if (same_ignoring_case(kind, "dword")) {
            skip_blanks(&text);
            const std::optional<std::uint32_t> number_value = take_hex_number(&text, 8);
            if (!number_value || !trim(text).empty()) {
                fail(number, "dword: takes 1 to 8 hex digits");
            }
            value.type = kRegDword;
            for (int shift = 0; shift < 32; shift += 8) {
                value.data.push_back(static_cast<std::uint8_t>(*number_value >> shift));
            }
            return value;
        }
        if (same_ignoring_case(kind, "hex")) {
            value.type = kRegBinary;
        } else if (kind.size() > 5 && same_ignoring_case(kind.substr(0, 4), "hex(") &&
                   kind.back() == ')') {
            std::string_view type_text = kind.substr(4, kind.size() - 5);
            const std::optional<std::uint32_t> type = take_hex_number(&type_text, 8);
            if (!type || !type_text.empty()) fail(number, "hex(N): takes 1 to 8 hex digits as N");
            value.type = *type;
        } else {
            fail(number, "unknown value type '" + std::string(kind) + "'");
        }
        value.data = take_hex_list(text, number);
        if (utf16_string_data_ && is_string_type(value.type))
            value.data = narrow(value.data, number);
        return value;
    }

    // The bytes of a hex list that may go on over following lines, each continued line
    // ending in a backslash; index_ is left on the list's last line.
    std::vector<std::uint8_t> take_hex_list(std::string_view text, std::size_t number) {
        std::vector<std::uint8_t> data;
        while (true) {
            skip_blanks(&text);
            if (text.empty()) return data;
            if (text.front() == '\\' && trim(text.substr(1)).empty()) {
                if (index_ + 1 == lines_.size()) {
                    fail(number, "the file ends where the continued line should go on");
                }
                ++index_;
                text = trim(lines_[index_].text);
                number = lines_[index_].number;
                continue;
            }
            const std::optional<std::uint32_t> byte = take_hex_number(&text, 2);
            if (!byte) {
                fail(number, "expected a hex byte, found '" + std::string(1, text.front()) + "'");
            }
            if (data.size() == kMaxValueBytes) fail(number, "the value is larger than 16 MiB");
            data.push_back(static_cast<std::uint8_t>(*byte));
            skip_blanks(&text);
            if (text.empty()) return data;
            if (text.front() == ',') {
                text.remove_prefix(1);
            } else if (text.front() != '\\') {
                fail(number, "expected ',' between hex bytes");
            }
        }
    }

    // String data of a UTF-16 file are UTF-16 themselves; the "A" functions take them in the
    // code page.
    std::vector<std::uint8_t> narrow(const std::vector<std::uint8_t>& data,
                                     std::size_t number) const {
        if (data.size() % 2 != 0) fail(number, "UTF-16 string data with an odd number of bytes");
        std::u16string units;
        for (std::size_t i = 0; i < data.size(); i += 2) {
            units.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
        }
        std::string text;
        if (!code_page_.from_utf16(units, &text)) {
            fail(number,
                 "the string data hold characters that " + code_page_.name() + " cannot represent");
        }
        return std::vector<std::uint8_t>(text.begin(), text.end());
    }

    std::vector<Line> lines_;
    const CodePage& code_page_;
    bool utf16_string_data_ = false;
    std::size_t index_ = 0;
    RegDocument document_;
};

}  // namespace

std::variant<RegDocument, RegFileError> read_reg_file(std::string_view bytes,
                                                      const CodePage& code_page) {
    try {
        if (bytes.size() > kMaxFileBytes) fail(0, "the file is larger than 64 MiB");
        Encoding encoding = Encoding::kEightBit;
        if (bytes.substr(0, 2) == "\xFF\xFE") {
            encoding = Encoding::kUtf16;
            bytes.remove_prefix(2);
        } else if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
            encoding = Encoding::kUtf8;
            bytes.remove_prefix(3);
        } else if (bytes.substr(0, 2) == "\xFE\xFF") {
            fail(1,
                 "a UTF-16 big-endian file: save it as UTF-16 little-endian (what the platform's "
                 "tools call Unicode), as UTF-8 with a byte order mark, or in " +
                     code_page.name());
        }
        return Reader(split_lines(bytes, encoding, code_page), code_page).read();
    } catch (const Fault& fault) {
        return fault.error;
    }
}

}  // namespace quorvel::tool
