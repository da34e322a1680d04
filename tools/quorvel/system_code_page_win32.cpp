#include <windows.h>

#include <string>

#include "system_code_page.h"

namespace quorvel::tool {

namespace {

class AnsiCodePage : public CodePage {
  public:
    bool from_utf16(std::u16string_view utf16, std::string* out) const override {
        if (utf16.empty()) return true;
        const auto* wide = reinterpret_cast<const wchar_t*>(utf16.data());
        const int length = static_cast<int>(utf16.size());
        // No best fit: a character the code page lacks must fail, not turn into a look-alike.
        BOOL lost = FALSE;
        const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, nullptr, 0,
                                             nullptr, &lost);
        if (size <= 0 || lost) return false;
        std::string narrow(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, length, narrow.data(), size,
                            nullptr, &lost);
        if (lost) return false;
        *out += narrow;
        return true;
    }
    std::string name() const override {
        return "the ANSI code page (" + std::to_string(GetACP()) + ")";
    }
    std::size_t character_count(std::string_view text) const override {
        if (text.empty()) return 0;
        // A double-byte code page has characters of two bytes: count them as the system does.
        const int count =
            MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        return count > 0 ? static_cast<std::size_t>(count) : text.size();
    }
};

}  // namespace

const CodePage& system_code_page() {
    // The conversion cannot report lost characters for UTF-8, but then none can be lost.
    if (GetACP() == CP_UTF8) return utf8();
    static const AnsiCodePage page;
    return page;
}

}  // namespace quorvel::tool
