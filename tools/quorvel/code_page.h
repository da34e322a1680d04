// The 8-bit code page that the registry's "A" functions speak. A .reg file in UTF-16 carries
// text that must be brought into it before it can be stored through those functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::tool {

class CodePage {
  public:
    virtual ~CodePage() = default;
    // Appends the 8-bit form of utf16 to out. False when a character has no form in this code
    // page (or utf16 holds a lone surrogate): nothing is then guessed in its place.
    virtual bool from_utf16(std::u16string_view utf16, std::string* out) const = 0;
    // How messages name the code page, e.g. "code page 1252".
    virtual std::string name() const = 0;
    // Characters in text of this code page, as the registry counts them against its limits.
    virtual std::size_t character_count(std::string_view text) const = 0;
};

// Appends the UTF-16 form of strict UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF) to out. False on the first fault, with *fault_at its byte offset.
bool utf16_from_utf8(std::string_view utf8, std::u16string* out, std::size_t* fault_at);

// Western European, the platform's usual ANSI code page; portable, so tests can use it.
const CodePage& windows_1252();
// UTF-8, the text of the POSIX registry service.
const CodePage& utf8();

}  // namespace quorvel::tool
