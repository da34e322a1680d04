// .reg files: the registry's text form, as the platform's reg tool exports and imports it.
// Pure text work, no registry call: reading gives a RegDocument that says exactly what to
// store through the registry's "A" functions (names and strings in their 8-bit code page),
// and writing turns such a document back into a REGEDIT4 file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "code_page.h"

namespace quorvel::tool {

constexpr std::uint32_t kRegNone = 0;
constexpr std::uint32_t kRegSz = 1;
constexpr std::uint32_t kRegExpandSz = 2;
constexpr std::uint32_t kRegBinary = 3;
constexpr std::uint32_t kRegDword = 4;
constexpr std::uint32_t kRegMultiSz = 7;
constexpr std::uint32_t kRegQword = 11;

// Bounds on what a file may ask for, well above anything the registry keeps in practice, so
// that a hostile or broken file cannot make the tool take unbounded memory.
constexpr std::size_t kMaxFileBytes = 64u << 20;
constexpr std::size_t kMaxValueBytes = 16u << 20;
// The platform's registry tree is at most 512 levels deep; deeper paths cannot be real.
constexpr std::size_t kMaxKeyDepth = 512;

struct RegValue {
    std::string name;     // empty for the key's default value (@)
    bool remove = false;  // "name"=-
    std::uint32_t type = kRegNone;
    std::vector<std::uint8_t> data;
    std::size_t line = 0;  // where a file held it; 0 for values that came from elsewhere
};

struct RegKey {
    std::string path;     // full, root first: HKEY_CURRENT_USER\Software\x
    bool remove = false;  // [-path]: the key and its whole subtree
    std::vector<RegValue> values;
    std::size_t line = 0;
};

struct RegFileError {
    std::size_t line;  // 1-based
    std::string reason;
};

struct RegDocument {
    std::vector<RegKey> keys;
    // What a file held that was passed over, as the platform's tools pass over it.
    std::vector<RegFileError> warnings;
};

// Reads a whole file: UTF-16LE when it starts with the FF FE byte order mark, UTF-8 after the
// EF BB BF mark, else 8-bit text in the code page of the "A" functions. Either header line is
// accepted in any encoding; the header decides how hex(1), hex(2) and hex(7) data are read:
// UTF-16LE under "Windows Registry Editor Version 5.00", the 8-bit code page under REGEDIT4,
// as the platform's documentation of the two formats has them. Any fault gives the error and
// no document; a value line under a key the file deletes is a warning, and passed over.
std::variant<RegDocument, RegFileError> read_reg_file(std::string_view bytes,
                                                      const CodePage& code_page);

// The first key of a document that no .reg file can name: a key line has no escapes, so a
// line break in a key name would end the line and make the rest read as other lines (a key
// named "x]\r\n\"v\"=\"1\"" would come back as a value). Null when every key can be written.
const RegKey* key_that_cannot_be_written(const RegDocument& document);

// A REGEDIT4 file in the 8-bit code page, CRLF line ends, hex lists wrapped as the reg tool
// wraps them. Strings go in quotes when they read back the same; other data go as hex.
std::string write_reg_file(const RegDocument& document);

}  // namespace quorvel::tool
