// RegistryBackend over our POSIX registry service library.
#include "platform/registry_backend.h"
#include "quorvel_registry.h"

namespace quorvel::platform {
namespace {

Status open_key(void*, Key parent, const char* path, std::uint32_t access, Key* key) {
    HKEY opened = 0;
    const LONG status = RegOpenKeyExA(parent, path, 0, access, &opened);
    if (status == ERROR_SUCCESS) *key = opened;
    return status;
}

Status query_value(void*, Key key, const char* name, std::uint8_t* data, std::uint32_t* size) {
    return RegQueryValueExA(key, name, nullptr, nullptr, data, size);
}

Status create_key(void*, Key parent, const char* path, std::uint32_t access, Key* key) {
    char empty_class[] = "";
    HKEY created = 0;
    DWORD disposition = 0;
    const LONG status = RegCreateKeyExA(parent, path, 0, empty_class, REG_OPTION_NON_VOLATILE,
                                        access, nullptr, &created, &disposition);
    if (status == ERROR_SUCCESS) *key = created;
    return status;
}

Status set_value(void*, Key key, const char* name, std::uint32_t type, const std::uint8_t* data,
                 std::uint32_t size) {
    return RegSetValueExA(key, name, 0, type, data, size);
}

Status close_key(void*, Key key) {
    return RegCloseKey(key);
}

Status query_value_at(void*, Key parent, const char* path, const char* name, std::uint8_t* data,
                      std::uint32_t* size) {
    return QuorvelRegQueryValueAt(parent, path, name, nullptr, data, size);
}

constexpr RegistryBackend kService{nullptr,   open_key,  query_value,   create_key,
                                   set_value, close_key, query_value_at};

}  // namespace

const RegistryBackend& system_registry() {
    return kService;
}

}  // namespace quorvel::platform
