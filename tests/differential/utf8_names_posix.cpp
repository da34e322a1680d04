#include "utf8_names.h"

LONG utf8_create(HKEY parent, const char* path, HKEY* key) {
    return RegCreateKeyExA(parent, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key, nullptr);
}
LONG utf8_open(HKEY parent, const char* path, HKEY* key) {
    return RegOpenKeyExA(parent, path, 0, KEY_READ, key);
}
LONG utf8_set(HKEY key, const char* name) {
    return RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2);
}
LONG utf8_query(HKEY key, const char* name) {
    return RegQueryValueExA(key, name, nullptr, nullptr, nullptr, nullptr);
}
void utf8_delete_tree(HKEY parent, const char* name) {
    HKEY key = 0;
    if (RegOpenKeyExA(parent, name, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return;
    char child[1024];
    DWORD length = sizeof child;
    while (RegEnumKeyExA(key, 0, child, &length, nullptr, nullptr, nullptr, nullptr) == 0) {
        utf8_delete_tree(key, child);
        length = sizeof child;
    }
    RegCloseKey(key);
    RegDeleteKeyA(parent, name);
}
bool utf8_value_at(HKEY key, DWORD index, std::string* name) {
    char buffer[64];
    DWORD length = sizeof buffer;
    if (RegEnumValueA(key, index, buffer, &length, nullptr, nullptr, nullptr, nullptr) != 0) {
        return false;
    }
    *name = buffer;
    return true;
}
