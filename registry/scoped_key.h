// A key that an operation opened for its own work, closed when the operation returns.
#pragma once

#include <cstdint>

#include "platform/registry_backend.h"

namespace quorvel::registry {

class ScopedKey {
  public:
    explicit ScopedKey(const platform::RegistryBackend& registry) : registry_(registry) {}
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    ~ScopedKey() {
        if (key_ != 0) registry_.close_key(registry_.context, key_);
    }

    // The key is kept only when the platform reports success: whatever a failing platform
    // leaves in the handle is not ours to close, and may be a key the host holds.
    platform::Status open(platform::Key parent, const char* path, std::uint32_t access) {
        return keep(registry_.open_key(registry_.context, parent, path, access, &key_));
    }
    platform::Status create(platform::Key parent, const char* path, std::uint32_t access) {
        return keep(registry_.create_key(registry_.context, parent, path, access, &key_));
    }
    platform::Key get() const { return key_; }

  private:
    platform::Status keep(platform::Status status) {
        if (status != platform::kSuccess) key_ = 0;
        return status;
    }

    const platform::RegistryBackend& registry_;
    platform::Key key_ = 0;
};

}  // namespace quorvel::registry
