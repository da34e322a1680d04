// A key of the platform's registry as tests and benchmarks hold one: opened or created,
// read and written, and closed when it goes. Header only, so that any program of either
// build can use it with nothing but the platform's registry functions.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native_registry.h"

namespace quorvel::test_support {

// The value's bytes and type: the size query, then reads with the room the platform asks
// for while the value grows between them (ERROR_MORE_DATA), at most a few times.
inline LONG query_value_bytes(HKEY key, const char* name, std::vector<std::uint8_t>* bytes,
                              DWORD* type = nullptr) {
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    for (int attempt = 0; status == ERROR_SUCCESS && attempt < 8; ++attempt) {
        bytes->resize(size);
        status = RegQueryValueExA(key, name, nullptr, type, bytes->data(), &size);
        if (status == ERROR_SUCCESS) {
            bytes->resize(size);
            return status;
        }
        if (status == ERROR_MORE_DATA) status = ERROR_SUCCESS;  // read again with size's room
    }
    return status;
}

class RegistryKey {
  public:
    RegistryKey() = default;
    ~RegistryKey() { close(); }
    RegistryKey(RegistryKey&& other) noexcept : key_(std::exchange(other.key_, HKEY{})) {}
    RegistryKey& operator=(RegistryKey&& other) noexcept {
        if (this != &other) {
            close();
            key_ = std::exchange(other.key_, HKEY{});
        }
        return *this;
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // The key is held only when the platform reports success.
    LONG open(HKEY parent, const std::string& path, REGSAM access = KEY_READ) {
        close();
        HKEY opened{};
        const LONG status = RegOpenKeyExA(parent, path.c_str(), 0, access, &opened);
        if (status == ERROR_SUCCESS) key_ = opened;
        return status;
    }
    // Opens or creates a non-volatile key with an empty class.
    LONG create(HKEY parent, const std::string& path, REGSAM access = KEY_ALL_ACCESS) {
        close();
        char empty_class[] = "";
        HKEY created{};
        DWORD disposition = 0;
        const LONG status =
            RegCreateKeyExA(parent, path.c_str(), 0, empty_class, REG_OPTION_NON_VOLATILE, access,
                            nullptr, &created, &disposition);
        if (status == ERROR_SUCCESS) key_ = created;
        return status;
    }

    LONG set(const char* name, DWORD type, const std::vector<std::uint8_t>& bytes) const {
        return RegSetValueExA(key_, name, 0, type, bytes.data(), static_cast<DWORD>(bytes.size()));
    }
    // A REG_SZ value, its zero byte included.
    LONG set_text(const char* name, const std::string& text) const {
        return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
    }
    LONG query(const char* name, std::vector<std::uint8_t>* bytes, DWORD* type = nullptr) const {
        return query_value_bytes(key_, name, bytes, type);
    }

    LONG close() {
        if (key_ == HKEY{}) return ERROR_SUCCESS;
        return RegCloseKey(std::exchange(key_, HKEY{}));
    }
    HKEY get() const { return key_; }
    bool is_open() const { return key_ != HKEY{}; }

  private:
    HKEY key_{};
};

}  // namespace quorvel::test_support
