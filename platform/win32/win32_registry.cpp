// RegistryBackend over advapi32's 8-bit registry functions.
#include <windows.h>

#include "platform/registry_backend.h"

namespace quorvel::platform {
namespace {

static_assert(sizeof(HKEY) == sizeof(Key), "key handles cross the boundary as 32-bit values");

HKEY to_hkey(Key key) {
    return reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(key));
}
Key from_hkey(HKEY key) {
    return static_cast<Key>(reinterpret_cast<ULONG_PTR>(key));
}

Status open_key(void*, Key parent, const char* path, std::uint32_t access, Key* key) {
    HKEY opened = nullptr;
    const LONG status = RegOpenKeyExA(to_hkey(parent), path, 0, access, &opened);
    if (status == ERROR_SUCCESS) *key = from_hkey(opened);
    return status;
}

Status query_value(void*, Key key, const char* name, std::uint8_t* data, std::uint32_t* size) {
    DWORD bytes = *size;
    const LONG status = RegQueryValueExA(to_hkey(key), name, nullptr, nullptr, data, &bytes);
    *size = bytes;
    return status;
}

Status create_key(void*, Key parent, const char* path, std::uint32_t access, Key* key) {
    char empty_class[] = "";
    HKEY created = nullptr;
    DWORD disposition = 0;
    const LONG status =
        RegCreateKeyExA(to_hkey(parent), path, 0, empty_class, REG_OPTION_NON_VOLATILE, access,
                        nullptr, &created, &disposition);
    if (status == ERROR_SUCCESS) *key = from_hkey(created);
    return status;
}

Status set_value(void*, Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                 std::uint32_t size) {
    return RegSetValueExA(to_hkey(key), name, 0, type, data, size);
}

Status close_key(void*, Key key) {
    return RegCloseKey(to_hkey(key));
}

// No read by path: quorvel.dll reads as it always has, through open, query and close.
constexpr RegistryBackend kAdvapi32{nullptr,   open_key,  query_value, create_key,
                                    set_value, close_key, nullptr};

}  // namespace

const RegistryBackend& system_registry() {
    return kAdvapi32;
}

}  // namespace quorvel::platform
