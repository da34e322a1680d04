#include <cstdint>
#include <cstring>
#include <limits>

#include "operations.h"
#include "scoped_key.h"

namespace quorvel::registry {

bool write_value_text(const platform::RegistryBackend& registry, platform::Key parent,
                      const char* path, const char* name, const char* data) {
    if (data == nullptr) return false;
    const std::size_t length = std::strlen(data);
    // The byte count, zero byte included, must fit the platform's 32-bit size.
    if (length >= std::numeric_limits<std::uint32_t>::max()) return false;

    ScopedKey key(registry);
    if (key.create(parent, path, platform::kKeyAllAccess) != platform::kSuccess) {
        return false;
    }
    return registry.set_value(registry.context, key.get(), name, platform::kTypeString,
                              reinterpret_cast<const std::uint8_t*>(data),
                              static_cast<std::uint32_t>(length + 1)) == platform::kSuccess;
}

}  // namespace quorvel::registry
