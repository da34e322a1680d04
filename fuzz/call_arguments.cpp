#include "call_arguments.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quorvel::fuzz {

std::string repeat(const std::string& unit, std::size_t count) {
    if (unit.size() == 1) return std::string(count, unit[0]);
    // Doubling: a handful of copies rather than one append a unit.
    std::string out;
    out.reserve(unit.size() * count);
    out = unit;
    while (out.size() * 2 <= unit.size() * count) out += out;
    out.append(out.data(), unit.size() * count - out.size());
    return count == 0 ? std::string() : out;
}

std::string shown(const char* text) {
    if (text == nullptr) return "(null)";
    std::string out;
    const std::size_t length = std::strlen(text);
    for (std::size_t i = 0; i < length && i < 48; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    if (length > 48) out += "...(" + std::to_string(length) + " bytes)";
    return "\"" + out + "\"";
}

std::string ArgumentMaker::name_piece() {
    switch (in_.ConsumeIntegralInRange<int>(0, 12)) {
        case 0:
            return "Alpha";
        case 1:
            return "ALPHA";
        case 2:
            return "aLpHa";
        case 3:
            return "Beta";
        case 4:
            return "Software";
        case 5:
            return "Classes";
        case 6:
            return user_id_;
        case 7:
            return "\xC3\xA9t\xC3\xA9";  // UTF-8
        case 8:
            return "\xC9T\xC9";  // a single-byte code page's letters: never folded
        case 9:
        case 10: {
            // Around the 255-character limit, in units of one to three bytes, the last
            // of them not UTF-8 (an encoded surrogate), so counted as bytes.
            static const char* const units[] = {"k", "\xC3\xA9", "\xE9", "\xE2\x82\xAC",
                                                "\xED\xA0\x80"};
            const std::string unit = units[in_.ConsumeIntegralInRange<int>(0, 4)];
            return repeat(unit, in_.ConsumeIntegralInRange<std::size_t>(250, 260));
        }
        default:
            return in_.ConsumeRandomLengthString(24);
    }
}

Arg ArgumentMaker::path() {
    Arg arg;
    arg.kind = Arg::Kind::kText;
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            arg.kind = Arg::Kind::kNull;
            return arg;
        case 1:
            return arg;
        case 2:
            arg.kind = Arg::Kind::kLastResult;
            return arg;
        case 3: {
            // Deep: near and past 512 levels.
            const std::size_t levels = in_.ConsumeIntegralInRange<std::size_t>(1, deepest_);
            arg.text = repeat("d\\", levels);
            arg.text.pop_back();
            return arg;
        }
        default:
            break;
    }
    if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) arg.text = "\\";
    const int pieces = in_.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < pieces; ++i) {
        if (i > 0) arg.text += in_.ConsumeIntegralInRange<int>(0, 5) == 0 ? "\\\\" : "\\";
        arg.text += name_piece();
    }
    if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) arg.text += "\\";
    return arg;
}

Arg ArgumentMaker::value_name() {
    Arg arg;
    arg.kind = Arg::Kind::kText;
    switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0:
            arg.kind = Arg::Kind::kNull;
            break;
        case 1:
            break;  // the default value
        case 2:
            arg.kind = Arg::Kind::kLastResult;
            break;
        case 3:
            arg.text = "v";
            break;
        case 4:
            arg.text = "V";
            break;
        case 5:
            // Around the 16,383-character limit.
            arg.text = repeat(in_.ConsumeBool() ? "n" : "\xC3\xA9",
                              in_.ConsumeIntegralInRange<std::size_t>(16381, 16385));
            break;
        default:
            arg.text = name_piece();
            break;
    }
    return arg;
}

Arg ArgumentMaker::data() {
    Arg arg;
    arg.kind = Arg::Kind::kText;
    switch (in_.ConsumeIntegralInRange<int>(0, 7)) {
        case 0:
            arg.kind = Arg::Kind::kNull;
            break;
        case 1:
            break;
        case 2:
            arg.kind = Arg::Kind::kLastResult;
            break;
        case 3:
            // Beyond the library's first read buffer.
            arg.text =
                repeat("0123456789abcdef", in_.ConsumeIntegralInRange<std::size_t>(60, 4500));
            break;
        default:
            arg.text = in_.ConsumeRandomLengthString(64);
            break;
    }
    return arg;
}

std::string ArgumentMaker::respelt(const std::string& text) {
    std::string out = text;
    const auto mask = in_.ConsumeIntegral<std::uint8_t>();
    for (std::size_t i = 0; i < out.size(); ++i) {
        const char c = out[i];
        if (((mask >> (i % 8)) & 1) == 0) continue;
        if (c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') out[i] = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace quorvel::fuzz
