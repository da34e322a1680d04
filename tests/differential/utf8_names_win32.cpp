#include "utf8_names.h"

namespace {

std::wstring wide(const char* utf8) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &out[0], length);
    out.resize(static_cast<std::size_t>(length - 1));
    return out;
}
std::string narrow(const wchar_t* text) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], length, nullptr, nullptr);
    out.resize(static_cast<std::size_t>(length - 1));
    return out;
}
// Removes a key and everything below it.
void utf8_delete_tree(HKEY parent, const wchar_t* name) {
    HKEY key = 0;
    if (RegOpenKeyExW(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    wchar_t child[256];
    DWORD length = 256;
    while (RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) == 0) {
        utf8_delete_tree(key, child);
        length = 256;
    }
    RegCloseKey(key);
    RegDeleteKeyW(parent, name);
}

}  // namespace

LONG utf8_create(HKEY parent, const char* path, HKEY* key) {
    return RegCreateKeyExW(parent, wide(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key,
                           nullptr);
}
LONG utf8_open(HKEY parent, const char* path, HKEY* key) {
    return RegOpenKeyExW(parent, wide(path).c_str(), 0, KEY_READ, key);
}
LONG utf8_set(HKEY key, const char* name) {
    const wchar_t data[] = L"x";
    return RegSetValueExW(key, wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data),
                          sizeof data);
}
LONG utf8_query(HKEY key, const char* name) {
    return RegQueryValueExW(key, wide(name).c_str(), nullptr, nullptr, nullptr, nullptr);
}
void utf8_delete_tree(HKEY parent, const char* name) {
    utf8_delete_tree(parent, wide(name).c_str());
}
bool utf8_value_at(HKEY key, DWORD index, std::string* name) {
    wchar_t buffer[64];
    DWORD length = 64;
    if (RegEnumValueW(key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    *name = narrow(buffer);
    return true;
}
