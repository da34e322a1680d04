#include "platform_registry.h"

#include "platform/native/registry_key.h"

namespace quorvel::test_support {

using native::RegistryKey;

std::vector<std::uint8_t> text_bytes(const std::string& text, bool with_zero) {
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    if (with_zero) bytes.push_back(0);
    return bytes;
}

LONG put_value(Key parent, const std::string& path, const char* name, DWORD type,
               const std::vector<std::uint8_t>& bytes) {
    RegistryKey key;
    const LONG status = key.create(to_hkey(parent), path);
    return status != ERROR_SUCCESS ? status : key.set(name, type, bytes);
}

StoredValue stored_value(Key parent, const std::string& path, const char* name) {
    StoredValue value;
    RegistryKey key;
    value.status = key.open(to_hkey(parent), path);
    if (value.status == ERROR_SUCCESS) value.status = key.query(name, &value.bytes, &value.type);
    return value;
}

bool key_exists(Key parent, const std::string& path) {
    return RegistryKey().open(to_hkey(parent), path) == ERROR_SUCCESS;
}

}  // namespace quorvel::test_support
