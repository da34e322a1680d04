#include "code_page.h"

#include <cstdint>

namespace quorvel::tool {
namespace {

// Code page 1252 differs from Latin-1 only in 0x80-0x9F. The five bytes it leaves undefined
// there come and go as the C1 controls of the same number, as the platform converts them.
constexpr char16_t kHighControls1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

class Windows1252 : public CodePage {
  public:
    bool from_utf16(std::u16string_view utf16, std::string* out) const override {
        for (const char16_t unit : utf16) {
            if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
                out->push_back(static_cast<char>(unit));
                continue;
            }
            bool found = false;
            for (int i = 0; i < 32 && !found; ++i) {
                if (kHighControls1252[i] == unit) {
                    out->push_back(static_cast<char>(0x80 + i));
                    found = true;
                }
            }
            if (!found) return false;
        }
        return true;
    }
    std::string name() const override { return "code page 1252"; }
    std::size_t character_count(std::string_view text) const override { return text.size(); }
};

class Utf8 : public CodePage {
  public:
    bool from_utf16(std::u16string_view utf16, std::string* out) const override {
        for (std::size_t i = 0; i < utf16.size(); ++i) {
            std::uint32_t code = utf16[i];
            if (code >= 0xD800 && code <= 0xDBFF) {
                if (i + 1 == utf16.size() || utf16[i + 1] < 0xDC00 || utf16[i + 1] > 0xDFFF) {
                    return false;
                }
                code = 0x10000 + ((code - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
                ++i;
            } else if (code >= 0xDC00 && code <= 0xDFFF) {
                return false;
            }
            append(code, out);
        }
        return true;
    }
    std::string name() const override { return "UTF-8"; }
    std::size_t character_count(std::string_view text) const override {
        std::size_t count = 0;
        for (const char c : text) {
            if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
        }
        return count;
    }

  private:
    static void append(std::uint32_t code, std::string* out) {
        if (code < 0x80) {
            out->push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (code >> 6)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (code >> 12)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (code >> 18)));
            out->push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
};

}  // namespace

bool utf16_from_utf8(std::string_view utf8, std::u16string* out, std::size_t* fault_at) {
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        std::uint32_t least = 0;
        if (lead < 0x80) {
            out->push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
            least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
            least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
            least = 0x10000;
        } else {
            *fault_at = i;
            return false;
        }
        if (utf8.size() - i < length) {
            *fault_at = i;
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(utf8[i + k]);
            if ((next & 0xC0) != 0x80) {
                *fault_at = i;
                return false;
            }
            code = (code << 6) | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            *fault_at = i;
            return false;
        }
        if (code < 0x10000) {
            out->push_back(static_cast<char16_t>(code));
        } else {
            out->push_back(static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF)));
        }
        i += length;
    }
    return true;
}

const CodePage& windows_1252() {
    static const Windows1252 page;
    return page;
}

const CodePage& utf8() {
    static const Utf8 page;
    return page;
}

}  // namespace quorvel::tool
