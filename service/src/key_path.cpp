#include "key_path.h"

#include <algorithm>
#include <cstring>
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
    if (lead < 0x80) {
        ++*i;
        return lead;
    }
    const std::size_t extra = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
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

// What follows the longest ASCII start of name, folded: the part that needs the tables.
void append_folded_rest(std::string& out, std::string_view name, std::size_t i) {
    if (i == name.size()) return;
    if (!is_utf8(name.substr(i))) {
        // Not UTF-8, so not characters this service can know: only ASCII letters fold.
        for (; i < name.size(); ++i) out.push_back(ascii_upper(name[i]));
        return;
    }
    while (i < name.size()) {
        // ASCII is outside the tables: its letters fold here.
        if (static_cast<unsigned char>(name[i]) < 0x80) {
            out.push_back(ascii_upper(name[i++]));
        } else {
            encode(out, upper_case(decode(name, &i)));
        }
    }
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;
constexpr std::uint64_t kHighBits = 0x80 * kEveryByte;
constexpr std::uint64_t kLowBits = 0x7F * kEveryByte;

// Eight ASCII bytes upper-cased at once: bit 7 of a byte is set by adding 0x80 - 'a' when the
// byte is 'a' or above, and by adding 0x80 - ('z' + 1) when it is above 'z'; no sum of an
// ASCII byte carries into the next. Those between get 0x20 taken off.
std::uint64_t ascii_upper_word(std::uint64_t word) {
    const std::uint64_t from_a = word + (0x80 - 'a') * kEveryByte;
    const std::uint64_t past_z = word + (0x80 - 'z' - 1) * kEveryByte;
    return word ^ ((from_a & ~past_z & kHighBits) >> 2);
}

// Bit 7 set in each byte of an ASCII word that is zero, and in no other: exact, as no sum
// carries from one byte into the next.
std::uint64_t zero_bytes(std::uint64_t word) {
    return ~(((word & kLowBits) + kLowBits) | word | kLowBits);
}

std::uint64_t load_word(const char* at) {
    std::uint64_t word;
    std::memcpy(&word, at, sizeof word);
    return word;
}

void store_word(char* at, std::uint64_t word) {
    std::memcpy(at, &word, sizeof word);
}

// Folds the longest ASCII start of name into to (room for name.size() bytes), eight bytes a
// step; gives its length.
std::size_t fold_ascii_start(char* to, std::string_view name) {
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        const std::uint64_t word = load_word(name.data() + i);
        if ((word & kHighBits) != 0) break;
        store_word(to + i, ascii_upper_word(word));
    }
    for (; i < name.size() && static_cast<unsigned char>(name[i]) < 0x80; ++i) {
        to[i] = ascii_upper(name[i]);
    }
    return i;
}

}  // namespace

void append_folded(std::string& out, std::string_view name) {
    // Most names are ASCII: folded in place, eight bytes a step, up to the first byte that is
    // not.
    const std::size_t start = out.size();
    out.resize(start + name.size());
    const std::size_t ascii = fold_ascii_start(&out[start], name);
    out.resize(start + ascii);
    append_folded_rest(out, name, ascii);
}

void assign_folded(std::string& out, std::string_view name) {
    // Resized from what it held, not from empty: a name as long as the last one costs no fill.
    out.resize(name.size());
    const std::size_t ascii = fold_ascii_start(&out[0], name);
    out.resize(ascii);
    append_folded_rest(out, name, ascii);
}

void append_folded_one_by_one(std::string& out, std::string_view name) {
    std::size_t i = 0;
    while (i < name.size() && static_cast<unsigned char>(name[i]) < 0x80) {
        out.push_back(ascii_upper(name[i++]));
    }
    append_folded_rest(out, name, i);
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

namespace {

// Hands each name of text (which does not start with a separator) to on_name in order, empty
// names skipped, after checking that it is not too long.
template <typename OnName>
LONG for_each_name(std::string_view text, const OnName& on_name) {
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
            on_name(name);
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

}  // namespace

LONG parse_key_path(const char* path, KeyPath& out) {
    out.folded.clear();
    out.names.clear();
    if (path == nullptr) return ERROR_SUCCESS;
    const std::string_view text(path);
    if (!text.empty() && text.front() == kSeparator) return ERROR_BAD_PATHNAME;
    out.folded.reserve(text.size());
    return for_each_name(text, [&](std::string_view name) {
        if (!out.names.empty()) out.folded.push_back(kSeparator);
        append_folded(out.folded, name);
        out.names.push_back(name);
    });
}

LONG fold_key_path(const char* path, std::string& folded, std::size_t* depth) {
    *depth = 0;
    const std::string_view text(path != nullptr ? path : "");
    if (!text.empty() && text.front() == kSeparator) {
        folded.clear();
        return ERROR_BAD_PATHNAME;
    }
    // Resized from what it held, not from empty: a path as long as the last one costs no fill.
    folded.resize(text.size());
    char* const to = &folded[0];
    // The common path, all ASCII with no empty name and none too long, folds as one name
    // (ASCII folds byte by byte, and the separator folds to itself); any other goes the way
    // parse_key_path goes.
    bool simple = fold_ascii_start(to, text) == text.size();
    std::size_t names = 0;
    std::size_t name_start = 0;
    const auto end_name = [&](std::size_t at) {
        const std::size_t length = at - name_start;
        simple = simple && length != 0 && length <= kMaxKeyNameChars;
        ++names;
        name_start = at + 1;
    };
    std::size_t i = 0;
    if (simple && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) {
        // The separators eight bytes a step: the lowest set bit is the first byte in memory.
        for (; i + 8 <= text.size(); i += 8) {
            std::uint64_t separators = zero_bytes(load_word(to + i) ^ (kSeparator * kEveryByte));
            while (separators != 0) {
                end_name(i + static_cast<std::size_t>(__builtin_ctzll(separators)) / 8);
                separators &= separators - 1;
            }
        }
    }
    for (; simple && i < text.size(); ++i) {
        if (to[i] == kSeparator) end_name(i);
    }
    if (simple && !text.empty()) end_name(text.size());
    if (simple) {
        *depth = names;
        return ERROR_SUCCESS;
    }
    folded.clear();
    names = 0;
    const LONG status = for_each_name(text, [&](std::string_view name) {
        if (names++ != 0) folded.push_back(kSeparator);
        append_folded(folded, name);
    });
    if (status != ERROR_SUCCESS) {
        folded.clear();
        return status;
    }
    *depth = names;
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
