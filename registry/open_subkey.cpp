#include "operations.h"

namespace quorvel::registry {

platform::Key open_subkey(const platform::RegistryBackend& registry, platform::Key parent,
                          const char* path) {
    platform::Key key = 0;
    // Whatever a failing platform leaves in the handle, the host gets 0.
    if (registry.open_key(registry.context, parent, path, platform::kKeyRead, &key) !=
        platform::kSuccess) {
        return 0;
    }
    return key;
}

}  // namespace quorvel::registry
