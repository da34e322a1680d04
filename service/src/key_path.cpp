#include "key_path.h"

#include <algorithm>
#include <iterator>

#include "upper_case_table.h"

namespace quorvel::service {

namespace {

// Well-formed UTF-8 only: overlong forms, encoded surrogates and code points above U+10FFFF
// are not characters, so a name holding them is counted in bytes.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // The range of the byte after the lead; later ones are any continuation byte.
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead < 0x80) {
            extra = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            if (i + k >= text.size()) return false;
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

char32_t upper_case(char32_t code) {
    if (code > 0xFFFF) return code;
    const auto* begin = std::begin(kUpperCaseRuns);
    const auto* end = std::end(kUpperCaseRuns);
    // The last run that starts at or before code.
    const auto* run = std::upper_bound(
        begin, end, code, [](char32_t c, const UpperCaseRun& r) { return c < r.first; });
    if (run == begin) return code;
    --run;
    if (code > run->last || (code - run->first) % run->stride != 0) return code;
    return static_cast<char32_t>(static_cast<std::int32_t>(code) + run->delta);
}

// The caller has checked that text is well-formed UTF-8.
char32_t decode(std::string_view text, std::size_t* i) {
    const auto lead = static_cast<unsigned char>(text[*i]);
    std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t code = lead & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
        code = (code << 6) | (static_cast<unsigned char>(text[*i + k]) & 0x3F);
    }
    *i += extra + 1;
    return code;
}

void encode(std::string& out, char32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

void append_folded(std::string& out, std::string_view name) {
    std::size_t i = 0;
    // Most names are ASCII: byte by byte until the first byte that is not.
    while (i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) {
        out.push_back(ascii_upper(name[i++]));
    }
    if (i == name.size()) return;
    if (!is_utf8(name.substr(i))) {
        // Not UTF-8, so not characters this service can know: only ASCII letters fold.
        for (; i < name.size(); ++i) out.push_back(ascii_upper(name[i]));
        return;
    }
    while (i < name.size()) encode(out, upper_case(decode(name, &i)));
}

std::string folded(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    append_folded(out, name);
    return out;
}

std::size_t character_count(std::string_view name) {
    if (!is_utf8(name)) return name.size();
    std::size_t count = 0;
    for (const char c : name) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

std::string_view first_characters(std::string_view name, std::size_t chars) {
    if (!is_utf8(name)) return name.substr(0, chars);
    std::size_t count = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80 && count++ == chars) {
            return name.substr(0, i);
        }
    }
    return name;
}

LONG parse_key_path(const char* path, KeyPath& out) {
    out.folded.clear();
    out.names.clear();
    if (path == nullptr) return ERROR_SUCCESS;
    const std::string_view text(path);
    if (!text.empty() && text.front() == kSeparator) return ERROR_BAD_PATHNAME;
    out.folded.reserve(text.size());
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(kSeparator, start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view name = text.substr(start, end - start);
        if (!name.empty()) {
            // Cheap bound first: a name of at most 255 bytes is at most 255 characters.
            if (name.size() > kMaxKeyNameChars && character_count(name) > kMaxKeyNameChars) {
                return ERROR_INVALID_PARAMETER;
            }
            if (!out.names.empty()) out.folded.push_back(kSeparator);
            append_folded(out.folded, name);
            out.names.push_back(name);
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

std::string join_folded(std::string_view base, std::string_view relative) {
    std::string out;
    out.reserve(base.size() + 1 + relative.size());
    out.append(base);
    if (!base.empty() && !relative.empty()) out.push_back(kSeparator);
    out.append(relative);
    return out;
}

}  // namespace quorvel::service
