#pragma once

#include <string>
#include <string_view>

namespace quorvel::tool {

// The registry's narrow text as UTF-16 code units, which JSON's \u escapes name: each
// platform's registry has its own narrow encoding.
std::u16string to_utf16(std::string_view text);

}  // namespace quorvel::tool
