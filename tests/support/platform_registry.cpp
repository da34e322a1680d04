#include "tests/support/platform_registry.h"

namespace quorvel::test_support {

std::vector<std::uint8_t> text_bytes(const std::string& text, bool with_zero) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (with_zero) bytes.push_back(0);
    return bytes;
}

LONG put_value(Key parent, const std::string& path, const char* name, DWORD type,
               const std::vector<std::uint8_t>& bytes) {
    char empty_class[] = "";
    HKEY key{};
    DWORD disposition = 0;
    LONG status =
        RegCreateKeyExA(to_hkey(parent), path.c_str(), 0, empty_class, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, &disposition);
    if (status != ERROR_SUCCESS) return status;
    status = RegSetValueExA(key, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    RegCloseKey(key);
    return status;
}

StoredValue stored_value(Key parent, const std::string& path, const char* name) {
    StoredValue value;
    HKEY key{};
    value.status = RegOpenKeyExA(to_hkey(parent), path.c_str(), 0, KEY_READ, &key);
    if (value.status != ERROR_SUCCESS) return value;
    DWORD size = 0;
    value.status = RegQueryValueExA(key, name, nullptr, &value.type, nullptr, &size);
    if (value.status == ERROR_SUCCESS) {
        value.bytes.resize(size);
        value.status = RegQueryValueExA(key, name, nullptr, &value.type, value.bytes.data(), &size);
        value.bytes.resize(size);
    }
    RegCloseKey(key);
    return value;
}

bool key_exists(Key parent, const std::string& path) {
    HKEY key{};
    if (RegOpenKeyExA(to_hkey(parent), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

}  // namespace quorvel::test_support
