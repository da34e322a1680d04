// Reading .reg files: what each accepted form stores, and the line each fault is reported on.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "reg_file_dump.h"
#include "tools/quorvel/code_page.h"
#include "tools/quorvel/reg_file.h"

namespace quorvel::tool {
namespace {

using testing::dump;
using testing::utf16_file;

struct GoodCase {
    const char* what;
    std::string file;
    std::string expected;  // the document's dump
    const CodePage* code_page = &windows_1252();
};

std::ostream& operator<<(std::ostream& out, const GoodCase& c) {
    return out << c.what;
}

const std::string kAllKinds =
    "[HKEY_CURRENT_USER\\Software\\t]\n"
    "\"s\" = 1:61,62,00\n"
    "@ = 1:64,00\n"
    "\"d\" = 4:78,56,34,12\n"
    "\"b\" = 3:00,ff\n"
    "\"e\" = 2:25,50,25,00\n"
    "\"m\" = 7:61,00,62,00,00\n"
    "\"q\" = b:01,02,03,04,05,06,07,08\n"
    "\"n\" = 0:\n"
    "\"z\" = 12345:7a\n";

const GoodCase kGoodCases[] = {
    {"every value kind, CRLF",
     "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\t]\r\n\"s\"=\"ab\"\r\n@=\"d\"\r\n"
     "\"d\"=dword:12345678\r\n\"b\"=hex:00,ff\r\n\"e\"=hex(2):25,50,25,00\r\n"
     "\"m\"=hex(7):61,00,62,00,00\r\n\"q\"=hex(b):01,02,03,04,05,06,07,08\r\n"
     "\"n\"=hex(0):\r\n\"z\"=hex(12345):7a\r\n\r\n",
     kAllKinds},
    {"every value kind, LF",
     "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\t]\n\"s\"=\"ab\"\n@=\"d\"\n"
     "\"d\"=dword:12345678\n\"b\"=hex:00,ff\n\"e\"=hex(2):25,50,25,00\n"
     "\"m\"=hex(7):61,00,62,00,00\n\"q\"=hex(b):01,02,03,04,05,06,07,08\n"
     "\"n\"=hex(0):\n\"z\"=hex(12345):7a",
     kAllKinds},
    {"every value kind, UTF-16 with string data in UTF-16",
     utf16_file(u"Windows Registry Editor Version 5.00\r\n\r\n"
                u"[HKEY_CURRENT_USER\\Software\\t]\r\n\"s\"=\"ab\"\r\n@=\"d\"\r\n"
                u"\"d\"=dword:12345678\r\n\"b\"=hex:00,ff\r\n"
                u"\"e\"=hex(2):25,00,50,00,25,00,00,00\r\n"
                u"\"m\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
                u"\"q\"=hex(b):01,02,03,04,05,06,07,08\r\n\"n\"=hex(0):\r\n"
                u"\"z\"=hex(12345):7a\r\n\r\n"),
     kAllKinds},
    {"escaped quotes, backslashes and line breaks in names and data",
     "REGEDIT4\r\n[HKEY_CURRENT_USER\\t]\r\n\"a\\\"b\\\\c\"=\"C:\\\\dir\\\\\\\"x\\\"\"\r\n"
     "\"nl\"=\"1\\n2\\r\"\r\n",
     "[HKEY_CURRENT_USER\\t]\n\"a\"b\\c\" = 1:43,3a,5c,64,69,72,5c,22,78,22,00\n"
     "\"nl\" = 1:31,0a,32,0d,00\n"},
    {"hex lists continued over lines, as the reg tool wraps them",
     "REGEDIT4\r\n[HKEY_CURRENT_USER\\t]\r\n\"b\"=hex:01,02,\\\r\n  03,04,\\\r\n"
     "\t05\r\n\"c\"=hex(7):61,\\\r\n  00,00\r\n\"after\"=\"x\"\r\n",
     "[HKEY_CURRENT_USER\\t]\n\"b\" = 3:01,02,03,04,05\n\"c\" = 7:61,00,00\n"
     "\"after\" = 1:78,00\n"},
    {"key and value deletions",
     "REGEDIT4\r\n[-HKEY_CURRENT_USER\\t\\old]\r\n[HKEY_CURRENT_USER\\t]\r\n\"x\"=-\r\n"
     "@=-\r\n",
     "-[HKEY_CURRENT_USER\\t\\old]\n[HKEY_CURRENT_USER\\t]\n\"x\" = -\n@ = -\n"},
    {"comments, blank lines and spaces the reg tool accepts",
     "REGEDIT4\n; a comment\n\n  [HKEY_CURRENT_USER\\t]  \n  ; another\n  \"s\"  =  \"x\"  \n"
     "\"d\"=dword: 1f\n\"h\"=HEX: 0A , b ,\n\"u\"=DWORD:ABCDEF01\n",
     "[HKEY_CURRENT_USER\\t]\n\"s\" = 1:78,00\n\"d\" = 4:1f,00,00,00\n\"h\" = 3:0a,0b\n"
     "\"u\" = 4:01,ef,cd,ab\n"},
    {"short root names, a root itself, a key name holding ']'",
     "REGEDIT4\n[HKCU\\a]\n[hklm\\b]\n[HKEY_USERS]\n\"r\"=\"\"\n[HKCR\\x]y]\n",
     "[HKCU\\a]\n[hklm\\b]\n[HKEY_USERS]\n\"r\" = 1:00\n[HKCR\\x]y]\n"},
    {"quoted strings in the 8-bit code page stay byte for byte",
     "REGEDIT4\n[HKCU\\t]\n\"caf\xe9\"=\"\x80\xff\"\n", "[HKCU\\t]\n\"caf\xe9\" = 1:80,ff,00\n"},
    {"UTF-16 text brought into code page 1252; comments may hold anything",
     utf16_file(u"Windows Registry Editor Version 5.00\r\n; \u65e5\u672c\r\n"
                u"[HKCU\\caf\u00e9]\r\n\"\u20ac\"=\"\u00ff\"\r\n\"x\"=hex(1):ac,20,00,00\r\n"),
     "[HKCU\\caf\xe9]\n\"\x80\" = 1:ff,00\n\"x\" = 1:80,00\n"},
    {"UTF-16 text brought into UTF-8",
     utf16_file(u"Windows Registry Editor Version 5.00\r\n[HKCU\\t]\r\n"
                u"\"s\"=\"\u65e5\U0001F600\"\r\n\"e\"=hex(2):e5,65,00,00\r\n"),
     "[HKCU\\t]\n\"s\" = 1:e6,97,a5,f0,9f,98,80,00\n\"e\" = 2:e6,97,a5,00\n", &utf8()},
    // The two headers are the platform's two formats (its documentation of .reg files: "How
    // to add, modify, or delete registry subkeys and values by using a .reg file"): REGEDIT4,
    // whose string data in hex form are in the ANSI code page, and version 5.00, the Unicode
    // registry editor's, whose hex(1), hex(2) and hex(7) data are UTF-16LE in any file.
    {"the version 5.00 header in an 8-bit file: string hex data are UTF-16LE",
     "Windows Registry Editor Version 5.00\r\n[HKCU\\t]\r\n"
     "\"e\"=hex(2):25,00,53,00,79,00,73,00,52,00,25,00,00,00\r\n"
     "\"m\"=hex(7):61,00,00,00,e9,00,00,00,00,00\r\n\"s\"=hex(1):ac,20,00,00\r\n",
     "[HKCU\\t]\n\"e\" = 2:25,53,79,73,52,25,00\n\"m\" = 7:61,00,e9,00,00\n\"s\" = 1:80,00\n"},
    {"the REGEDIT4 header in a UTF-16 file: string hex data are in the code page",
     utf16_file(u"REGEDIT4\r\n[HKCU\\u]\r\n\"e\"=hex(2):41,00\r\n"),
     "[HKCU\\u]\n\"e\" = 2:41,00\n"},
    {"UTF-8 with a byte order mark, brought into code page 1252",
     "\xEF\xBB\xBFREGEDIT4\r\n[HKCU\\caf\xc3\xa9]\r\n\"\xe2\x82\xac\"=\"\xc3\xbf\"\r\n",
     "[HKCU\\caf\xe9]\n\"\x80\" = 1:ff,00\n"},
    {"UTF-8 with a byte order mark, into UTF-8 as it is, hex data by the header",
     "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n[HKCU\\t]\r\n"
     "\"s\"=\"\xe6\x97\xa5\"\r\n\"e\"=hex(2):e5,65,00,00\r\n",
     "[HKCU\\t]\n\"s\" = 1:e6,97,a5,00\n\"e\" = 2:e6,97,a5,00\n", &utf8()},
    // The platform's tools delete the key and pass over the lines below it, continued hex
    // lists included; the reader warns (see PassesOverValuesOfADeletedKey).
    {"value lines under a key the file deletes are passed over",
     "REGEDIT4\n[-HKCU\\t]\n\"s\"=\"x\"\n\"b\"=hex:01,\\\n  02\n[HKCU\\u]\n\"k\"=\"y\"\n",
     "-[HKCU\\t]\n[HKCU\\u]\n\"k\" = 1:79,00\n"},
    {"a header and nothing else", "REGEDIT4", ""},
};

class ReadsGoodFile : public ::testing::TestWithParam<GoodCase> {};

TEST_P(ReadsGoodFile, GivesTheDocument) {
    const GoodCase& c = GetParam();
    const auto result = read_reg_file(c.file, *c.code_page);
    if (const RegFileError* error = std::get_if<RegFileError>(&result)) {
        FAIL() << "line " << error->line << ": " << error->reason;
    }
    EXPECT_EQ(dump(std::get<RegDocument>(result)), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadsGoodFile, ::testing::ValuesIn(kGoodCases));

TEST(ReadsGoodFile, KeepsTheLineOfEveryKeyAndValue) {
    const auto result =
        read_reg_file("REGEDIT4\n\n[HKCU\\t]\n\"b\"=hex:01,\\\n 02\n\"s\"=\"x\"\n", utf8());
    const RegDocument& document = std::get<RegDocument>(result);
    ASSERT_EQ(document.keys.size(), 1u);
    EXPECT_EQ(document.keys[0].line, 3u);
    ASSERT_EQ(document.keys[0].values.size(), 2u);
    EXPECT_EQ(document.keys[0].values[0].line, 4u);
    EXPECT_EQ(document.keys[0].values[1].line, 6u);
}

TEST(ReadsGoodFile, PassesOverValuesOfADeletedKey) {
    const auto result = read_reg_file(
        "REGEDIT4\n[-HKCU\\t]\n\"s\"=\"x\"\n\n\"b\"=hex:01,\\\n 02\n[HKCU\\u]\n\"k\"=\"y\"\n",
        utf8());
    const RegDocument& document = std::get<RegDocument>(result);
    ASSERT_EQ(document.warnings.size(), 2u);
    EXPECT_EQ(document.warnings[0].line, 3u);
    EXPECT_EQ(document.warnings[1].line, 5u);
    EXPECT_NE(document.warnings[0].reason.find("ignored"), std::string::npos);
}

struct BadCase {
    const char* what;
    std::string file;
    std::size_t line;
    const char* reason;  // a part of the message
};

std::ostream& operator<<(std::ostream& out, const BadCase& c) {
    return out << c.what;
}

const std::string kKey = "REGEDIT4\n[HKCU\\t]\n";  // a value line after it is line 3

const BadCase kBadCases[] = {
    {"an empty file", "", 1, "first line must be REGEDIT4"},
    {"a blank line before the header", "\nREGEDIT4\n", 1, "first line"},
    {"another header", "REGEDIT5\n", 1, "first line"},
    {"a UTF-8 byte order mark before text that is not UTF-8",
     "\xEF\xBB\xBFREGEDIT4\n[HKCU\\t]\n\"s\"=\"caf\xe9\"\n", 3, "save the whole file as UTF-8"},
    {"UTF-8 text outside the code page",
     "\xEF\xBB\xBFREGEDIT4\n[HKCU\\t]\n\"s\"=\"\xe6\x97\xa5\"\n", 3,
     "code page 1252 cannot represent"},
    {"a UTF-8 byte order mark and an overlong form", "\xEF\xBB\xBFREGEDIT4\n\n[HKCU\\\xc0\xaf]\n",
     3, "not UTF-8"},
    {"UTF-16 big-endian", std::string("\xFE\xFF\0R\0E", 6), 1, "save it as UTF-16 little-endian"},
    {"a key line without ']'", "REGEDIT4\n\n[HKCU\\t\n", 3, "does not end in ']'"},
    {"an unknown root", "REGEDIT4\n[HKEY_NOWHERE\\t]\n", 2,
     "'HKEY_NOWHERE' is not a registry root"},
    {"deleting a root", "REGEDIT4\n[-HKEY_CURRENT_USER]\n", 2, "root key cannot be deleted"},
    {"an empty key name", "REGEDIT4\n[HKCU\\a\\\\b]\n", 2, "empty key name"},
    {"a trailing backslash in a key path", "REGEDIT4\n[HKCU\\a\\]\n", 2, "empty key name"},
    {"a value before any key", "REGEDIT4\n\"s\"=\"x\"\n", 2, "before any [key]"},
    {"a value under a deleted key that does not parse", "REGEDIT4\n[-HKCU\\t]\n\"s\"=bogus:1\n", 3,
     "unknown value type"},
    {"an unknown type", kKey + "\"s\"=\"x\"\n\"t\"=bogus:12\n", 4, "unknown value type 'bogus'"},
    {"data of no known form", kKey + "\"t\"=12\n", 3, "expected a quoted string"},
    {"a dword of nine digits", kKey + "\"d\"=dword:123456789\n", 3, "1 to 8 hex digits"},
    {"a dword without digits", kKey + "\"d\"=dword:\n", 3, "1 to 8 hex digits"},
    {"a dword in C notation", kKey + "\"d\"=dword:0x10\n", 3, "1 to 8 hex digits"},
    {"a negative dword", kKey + "\"d\"=dword:-1\n", 3, "1 to 8 hex digits"},
    {"a byte that is not hex", kKey + "\"b\"=hex:01,0g\n", 3, "expected ',' between hex bytes"},
    {"a byte of three digits", kKey + "\"b\"=hex:012\n", 3, "expected ',' between hex bytes"},
    {"bytes without commas", kKey + "\"b\"=hex:01 02\n", 3, "expected ','"},
    {"a comma without a byte", kKey + "\"b\"=hex:01,,02\n", 3, "expected a hex byte, found ','"},
    {"a type number that is not hex", kKey + "\"b\"=hex(zz):01\n", 3, "hex(N)"},
    {"a type number missing", kKey + "\"b\"=hex():01\n", 3, "unknown value type 'hex()'"},
    {"a string without its closing quote", kKey + "\"s\"=\"abc\n", 3, "closing quote"},
    {"a name without its closing quote", kKey + "\"s=\"abc\"\n", 3, "expected '='"},
    // A deletion is "name"=- (the platform's documentation of .reg files, as above); text
    // after the hyphen is no form it documents.
    {"text after the hyphen of a deletion", kKey + "\"v\"=-junk\n", 3, "nothing after the -"},
    {"a word after the hyphen of a deletion", kKey + "\"v\"=- 1\n", 3, "nothing after the -"},
    {"text after a string", kKey + "\"s\"=\"x\" junk\n", 3, "after the closing quote"},
    {"an unknown escape", kKey + "\"s\"=\"a\\qb\"\n", 3, "unknown escape sequence \\q"},
    {"a value line without '='", kKey + "\"s\" \"x\"\n", 3, "expected '='"},
    {"a line of no known kind", kKey + "hello\n", 3, "expected a [key] line"},
    {"a NUL byte", kKey + std::string("\"s\"=\"a\0b\"\n", 10), 3, "NUL"},
    {"a continuation at the end of the file", kKey + "\"b\"=hex:01,\\", 3, "file ends"},
    {"a fault on a continued line names that line", kKey + "\"b\"=hex:01,\\\n  02,\\\n  zz\n", 5,
     "expected a hex byte, found 'z'"},
    {"a character outside the code page",
     utf16_file(u"REGEDIT4\r\n[HKCU\\t]\r\n\"s\"=\"\u65e5\"\r\n"), 3,
     "code page 1252 cannot represent"},
    {"UTF-16 string data outside the code page",
     utf16_file(
         u"Windows Registry Editor Version 5.00\r\n[HKCU\\t]\r\n\"s\"=hex(1):e5,65,00,00\r\n"),
     3, "code page 1252 cannot represent"},
    {"UTF-16 string data of odd length",
     std::string(
         "Windows Registry Editor Version 5.00\r\n[HKCU\\t]\r\n\r\n\"s\"=hex(7):41,00,00\r\n"),
     4, "odd number"},
    {"a UTF-16 file of odd length", utf16_file(u"REGEDIT4\r\n") + "x", 0, "even number of bytes"},
    {"a UTF-16 NUL character", utf16_file(std::u16string(u"REGEDIT4\r\n[HKCU\\t\0]\r\n", 21)), 2,
     "NUL"},
};

class RefusesBadFile : public ::testing::TestWithParam<BadCase> {};

TEST_P(RefusesBadFile, NamingTheLine) {
    const BadCase& c = GetParam();
    const auto result = read_reg_file(c.file, windows_1252());
    const RegFileError* error = std::get_if<RegFileError>(&result);
    ASSERT_NE(error, nullptr) << "read as:\n" << dump(std::get<RegDocument>(result));
    EXPECT_EQ(error->line, c.line) << error->reason;
    EXPECT_NE(error->reason.find(c.reason), std::string::npos) << error->reason;
}

INSTANTIATE_TEST_SUITE_P(Files, RefusesBadFile, ::testing::ValuesIn(kBadCases));

TEST(RefusesBadFile, LargerThanTheBound) {
    std::string file = kKey + "; ";
    file.resize(kMaxFileBytes + 1, 'x');
    const auto result = read_reg_file(file, windows_1252());
    ASSERT_TRUE(std::holds_alternative<RegFileError>(result));
    EXPECT_EQ(std::get<RegFileError>(result).line, 0u);
}

}  // namespace
}  // namespace quorvel::tool
