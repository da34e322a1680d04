// The quick folds a read by path takes (ASCII eight bytes a step, a whole ASCII path in one
// pass) give exactly what the one-character-at-a-time fold and parse_key_path give, for every
// input: the hives store names folded, so a fold that differed by one byte would find nothing.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "key_path.h"

namespace quorvel::service::testing {
namespace {

std::string shown(const std::string& bytes) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Every ASCII byte but zero, and the UTF-8 that needs the tables: letters whose upper case is
// longer or shorter in UTF-8, letters without a simple upper case, and bytes that are not UTF-8.
const std::vector<std::string> kPieces = {
    "a",
    "z",
    "A",
    "Z",
    "@",
    "[",
    "`",
    "{",
    "\x7F",
    "\x01",
    "0",
    "_",
    " ",
    "\\",
    "\xC3\xA9",          // e acute
    "\xC3\x9F",          // sharp s, no simple upper case
    "\xC4\xB1",          // dotless i
    "\xC4\xB0",          // dotted capital I
    "\xCF\x82",          // final sigma
    "\xC2\xB5",          // micro sign
    "\xE2\x84\xAA",      // Kelvin sign
    "\xC3\xBF",          // y diaeresis, upper case outside Latin-1
    "\xC9\x90",          // turned a, upper case three bytes long
    "\xF0\x9F\x98\x80",  // beyond the Basic Multilingual Plane
    "\x80",
    "\xBF",
    "\xC0\xAF",
    "\xC3",
    "\xE2\x84",
    "\xED\xA0\x80",
    "\xF5\x80\x80\x80",
    "\xFF",
};

// Names of every length around the eight-byte steps, each piece at every place in them.
std::vector<std::string> table_names() {
    std::vector<std::string> names = {""};
    std::string every_ascii;
    for (int c = 1; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
    names.push_back(every_ascii);
    for (std::size_t length = 1; length <= 18; ++length) {
        const std::string filler = std::string("SoftWare\\bench\\key0500").substr(0, length);
        for (const std::string& piece : kPieces) {
            for (std::size_t at = 0; at <= filler.size(); ++at) {
                names.push_back(filler.substr(0, at) + piece + filler.substr(at));
            }
        }
    }
    return names;
}

std::vector<std::string> random_names(std::size_t count, std::size_t longest, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> names;
    for (std::size_t n = 0; n < count; ++n) {
        std::string name;
        const std::size_t pieces = random() % (longest + 1);
        for (std::size_t p = 0; p < pieces; ++p) {
            // Mostly ASCII, as names are; a fifth of the pieces anything else.
            if (random() % 5 != 0) {
                name.push_back(static_cast<char>(1 + random() % 0x7F));
            } else {
                name += kPieces[random() % kPieces.size()];
            }
        }
        names.push_back(name);
    }
    return names;
}

TEST(QuickFoldTest, NamesFoldAsOneCharacterAtATime) {
    std::vector<std::string> names = table_names();
    const std::vector<std::string> more = random_names(20000, 40, 7);
    names.insert(names.end(), more.begin(), more.end());
    std::string last;
    for (const std::string& name : names) {
        // Appended after text already there too, as a path's names are.
        for (const std::string before : {"", "K\\"}) {
            std::string quick = before;
            std::string slow = before;
            append_folded(quick, name);
            append_folded_one_by_one(slow, name);
            ASSERT_EQ(shown(quick), shown(slow)) << "name " << shown(name);
        }
        // In place of the last name, longer or shorter.
        assign_folded(last, name);
        std::string slow;
        append_folded_one_by_one(slow, name);
        ASSERT_EQ(shown(last), shown(slow)) << "name " << shown(name);
    }
}

TEST(QuickFoldTest, PathsFoldAsParseKeyPathFoldsThem) {
    const std::string long_name(kMaxKeyNameChars, 'n');
    std::string two_byte_name;  // 256 bytes, 128 characters: not too long
    for (int i = 0; i < 128; ++i) two_byte_name += "\xC3\xA9";
    std::string deep;
    for (std::uint32_t i = 0; i <= kMaxKeyDepth; ++i) deep += i == 0 ? "d" : "\\d";
    std::vector<std::string> paths = {
        "",
        "\\",
        "\\Software",
        "Software\\",
        "Software\\\\Bench",
        "\\\\",
        "Software\\Bench\\Key000500",
        "a\\b\\c\\d\\e\\f\\g\\h\\i",
        // Separators on both sides of each eight-byte step.
        "1234567\\abcdefg\\ABCDEFG\\",
        "12345678\\abcdefgh\\ABCDEFGH",
        "1234567\\\\abcdefgh",
        long_name,
        long_name + "n",
        "Software\\" + long_name + "\\x",
        "Software\\" + long_name + "n\\x",
        two_byte_name,
        two_byte_name + "\\" + long_name,
        deep,
    };
    const std::vector<std::string> names = table_names();
    paths.insert(paths.end(), names.begin(), names.end());
    // Random paths of random names, with empty ones and long ones among them.
    std::mt19937 random(11);
    for (int n = 0; n < 20000; ++n) {
        std::string path;
        const int count = static_cast<int>(random() % 6);
        for (int k = 0; k < count; ++k) {
            if (k > 0 || random() % 16 == 0) path.push_back('\\');
            const unsigned kind = random() % 16;
            if (kind == 0) continue;  // an empty name
            if (kind == 1) {
                path += std::string(250 + random() % 10, 'L');
                continue;
            }
            path += random_names(1, 12, static_cast<unsigned>(random()))[0];
        }
        paths.push_back(path);
    }
    std::string folded = "left from before";
    std::size_t depth = 99;
    ASSERT_EQ(fold_key_path(nullptr, folded, &depth), ERROR_SUCCESS);
    EXPECT_EQ(folded, "");
    EXPECT_EQ(depth, 0u);
    for (const std::string& path : paths) {
        KeyPath parsed;
        const LONG expected = parse_key_path(path.c_str(), parsed);
        ASSERT_EQ(fold_key_path(path.c_str(), folded, &depth), expected) << "path " << shown(path);
        if (expected != ERROR_SUCCESS) continue;
        ASSERT_EQ(shown(folded), shown(parsed.folded)) << "path " << shown(path);
        ASSERT_EQ(depth, parsed.names.size()) << "path " << shown(path);
    }
}

}  // namespace
}  // namespace quorvel::service::testing
