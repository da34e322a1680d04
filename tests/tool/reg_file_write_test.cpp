// Writing REGEDIT4 files: the reg tool's own layout, the form each kind of data takes, and
// that whatever is written reads back as the same document.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "reg_file_dump.h"
#include "tools/quorvel/code_page.h"
#include "tools/quorvel/reg_file.h"

namespace quorvel::tool {
namespace {

using testing::dump;

std::vector<std::uint8_t> bytes(std::string_view text) {
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

RegValue value(std::string name, std::uint32_t type, std::string_view data) {
    RegValue out;
    out.name = std::move(name);
    out.type = type;
    out.data = bytes(data);
    return out;
}

RegValue removal(std::string name) {
    RegValue out;
    out.name = std::move(name);
    out.remove = true;
    return out;
}

std::string pattern(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += static_cast<char>(i * 17);
    return out;
}

TEST(WritesRegFile, InTheLayoutOfTheRegTool) {
    // The lines as `reg export` wraps them: within 80 columns, continued with a backslash.
    RegKey top;
    top.path = "HKEY_CURRENT_USER\\Software\\probe";
    top.values = {value("top", kRegSz, std::string("top", 4)),
                  value("long", kRegBinary, pattern(100))};
    RegKey sub;
    sub.path = "HKEY_CURRENT_USER\\Software\\probe\\sub";
    sub.values = {
        value("", kRegSz, std::string("default val", 12)),
        value("bin", kRegBinary, pattern(16) + pattern(16) + pattern(16)),
        value("dw", kRegDword, "\x78\x56\x34\x12"),
        value("multi", kRegMultiSz,
              std::string("o\0n\0e\0\0\0t\0w\0o\0\0\0t\0h\0r\0e\0e\0\0\0\0\0", 30)),
        value("qw", kRegQword, "\x88\x77\x66\x55\x44\x33\x22\x11"),
        value("str", kRegSz, std::string("a\"b\\c", 6)),
    };
    const std::string expected =
        "REGEDIT4\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\probe]\r\n"
        "\"top\"=\"top\"\r\n"
        "\"long\"=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,10,21,32,43,54,65,\\\r\n"
        "  76,87,98,a9,ba,cb,dc,ed,fe,0f,20,31,42,53,64,75,86,97,a8,b9,ca,db,ec,fd,0e,\\\r\n"
        "  1f,30,41,52,63,74,85,96,a7,b8,c9,da,eb,fc,0d,1e,2f,40,51,62,73,84,95,a6,b7,\\\r\n"
        "  c8,d9,ea,fb,0c,1d,2e,3f,50,61,72,83,94,a5,b6,c7,d8,e9,fa,0b,1c,2d,3e,4f,60,\\\r\n"
        "  71,82,93\r\n"
        "\r\n"
        "[HKEY_CURRENT_USER\\Software\\probe\\sub]\r\n"
        "@=\"default val\"\r\n"
        "\"bin\"=hex:00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,66,\\\r\n"
        "  77,88,99,aa,bb,cc,dd,ee,ff,00,11,22,33,44,55,66,77,88,99,aa,bb,cc,dd,ee,ff\r\n"
        "\"dw\"=dword:12345678\r\n"
        "\"multi\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,74,00,68,00,72,\\\r\n"
        "  00,65,00,65,00,00,00,00,00\r\n"
        "\"qw\"=hex(b):88,77,66,55,44,33,22,11\r\n"
        "\"str\"=\"a\\\"b\\\\c\"\r\n"
        "\r\n";
    EXPECT_EQ(write_reg_file(RegDocument{{top, sub}, {}}), expected);
}

struct ValueCase {
    const char* what;
    RegValue value;
    const char* line;
};

std::ostream& operator<<(std::ostream& out, const ValueCase& c) {
    return out << c.what;
}

const ValueCase kValueCases[] = {
    {"a string", value("s", kRegSz, std::string("abc", 4)), "\"s\"=\"abc\""},
    {"the empty string", value("s", kRegSz, std::string(1, '\0')), "\"s\"=\"\""},
    {"a string without its zero byte", value("s", kRegSz, "abc"), "\"s\"=hex(1):61,62,63"},
    {"a string with a zero byte inside", value("s", kRegSz, std::string("a\0b", 4)),
     "\"s\"=hex(1):61,00,62,00"},
    {"a string with a line break", value("s", kRegSz, std::string("a\nb", 4)),
     "\"s\"=hex(1):61,0a,62,00"},
    // A lone carriage return reads back only from hex: the platform's documentation of .reg
    // files names no escape for it, and readers of the format split lines at it.
    {"a string with a lone carriage return", value("s", kRegSz, std::string("a\rb", 4)),
     "\"s\"=hex(1):61,0d,62,00"},
    {"a string ending in a carriage return", value("s", kRegSz, std::string("a\r", 3)),
     "\"s\"=hex(1):61,0d,00"},
    {"a string with no data at all", value("s", kRegSz, ""), "\"s\"=hex(1):"},
    {"a string in the 8-bit code page", value("s", kRegSz, std::string("\xe9\x80", 3)),
     "\"s\"=\"\xe9\x80\""},
    // REGEDIT4 carries hex(2) and hex(7) data in the ANSI code page, as they are stored.
    {"an expandable string", value("e", kRegExpandSz, std::string("%A%\xe9", 5)),
     "\"e\"=hex(2):25,41,25,e9,00"},
    {"a multi-string", value("m", kRegMultiSz, std::string("a\0\xe9\0\0", 5)),
     "\"m\"=hex(7):61,00,e9,00,00"},
    {"a dword", value("d", kRegDword, std::string("\x01\0\0\0", 4)), "\"d\"=dword:00000001"},
    {"a dword of three bytes", value("d", kRegDword, "abc"), "\"d\"=hex(4):61,62,63"},
    {"no binary data", value("b", kRegBinary, ""), "\"b\"=hex:"},
    {"a type of no name", value("x", 0x12345, "x"), "\"x\"=hex(12345):78"},
    {"a value deleted", removal("x"), "\"x\"=-"},
    {"the default value deleted", removal(""), "@=-"},
    {"a name to escape", value("q\"\\\n", kRegSz, std::string(1, '\0')), "\"q\\\"\\\\\\n\"=\"\""},
};

class WritesValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(WritesValue, AsTheLineReadersExpect) {
    RegKey key;
    key.path = "HKCU\\t";
    key.values = {GetParam().value};
    const std::string head = "REGEDIT4\r\n\r\n[HKCU\\t]\r\n";
    EXPECT_EQ(write_reg_file(RegDocument{{key}, {}}), head + GetParam().line + "\r\n\r\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, WritesValue, ::testing::ValuesIn(kValueCases));

TEST(WritesRegFile, ThatReadsBackAsTheSameDocument) {
    RegDocument document;
    RegKey gone;
    gone.path = "HKEY_CURRENT_USER\\Software\\quorvel-tool-tests\\gone";
    gone.remove = true;
    document.keys.push_back(gone);
    RegKey key;
    key.path = "HKEY_CURRENT_USER\\Software\\quorvel-tool-tests\\caf\xe9]x";
    for (const ValueCase& c : kValueCases) key.values.push_back(c.value);
    key.values.push_back(value("long", kRegBinary, pattern(300)));
    key.values.push_back(value(std::string(90, 'n'), kRegQword, pattern(8)));
    key.values.push_back(value("", kRegMultiSz, std::string("a\0\xff\0\0", 5)));
    document.keys.push_back(key);
    RegKey root;
    root.path = "HKEY_USERS";
    document.keys.push_back(root);

    const std::string file = write_reg_file(document);
    const auto read = read_reg_file(file, windows_1252());
    if (const RegFileError* error = std::get_if<RegFileError>(&read)) {
        FAIL() << "line " << error->line << ": " << error->reason << "\n" << file;
    }
    EXPECT_EQ(dump(std::get<RegDocument>(read)), dump(document)) << file;
}

TEST(WritesRegFile, NamesTheKeyThatNoFileCanHold) {
    RegDocument document;
    for (const char* path : {"HKCU\\fine", "HKCU\\x]\r\n\"v\"=\"1\"", "HKCU\\a\nb"}) {
        RegKey key;
        key.path = path;
        document.keys.push_back(key);
    }
    const RegKey* refused = key_that_cannot_be_written(document);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused, &document.keys[1]);
    document.keys.erase(document.keys.begin() + 1, document.keys.end());
    EXPECT_EQ(key_that_cannot_be_written(document), nullptr);
}

}  // namespace
}  // namespace quorvel::tool
