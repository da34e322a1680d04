// A key of the platform's registry, opened or created, read and written, and closed when it
// goes: the one key type of the tool, the tests and the benchmarks. Header only, over nothing
// but the platform's registry functions (native_registry.h), so that any program of either
// build can hold one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "native_registry.h"

namespace quorvel::native {

// How far a read follows a value that grows between the size query and the read.
struct QueryLimits {
    int reads = 8;
    // A larger size is refused as ERROR_MORE_DATA before room is made for it.
    DWORD max_bytes = ~DWORD{0};
};

// The value's bytes and type: the size query, then reads with the room the platform asks
// for while the value grows between them (ERROR_MORE_DATA), at most limits.reads times.
inline LONG query_value_bytes(HKEY key, const char* name, std::vector<std::uint8_t>* bytes,
                              DWORD* type = nullptr, QueryLimits limits = {}) {
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    for (int read = 0; status == ERROR_SUCCESS && read < limits.reads; ++read) {
        if (size > limits.max_bytes) return ERROR_MORE_DATA;
        bytes->resize(size);
        status =
            RegQueryValueExA(key, name, nullptr, type, size > 0 ? bytes->data() : nullptr, &size);
        if (status == ERROR_SUCCESS) {
            bytes->resize(size);
            return status;
        }
        if (status == ERROR_MORE_DATA) status = ERROR_SUCCESS;  // read again with size's room
    }
    return status == ERROR_SUCCESS ? ERROR_MORE_DATA : status;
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
    // Opens or creates a non-volatile key with an empty class; disposition, when asked for,
    // says which.
    LONG create(HKEY parent, const std::string& path, REGSAM access = KEY_ALL_ACCESS,
                DWORD* disposition = nullptr) {
        close();
        char empty_class[] = "";
        HKEY created{};
        DWORD created_or_opened = 0;
        const LONG status =
            RegCreateKeyExA(parent, path.c_str(), 0, empty_class, REG_OPTION_NON_VOLATILE, access,
                            nullptr, &created, &created_or_opened);
        if (status == ERROR_SUCCESS) key_ = created;
        if (disposition != nullptr) *disposition = created_or_opened;
        return status;
    }

    LONG set(const char* name, DWORD type, const std::vector<std::uint8_t>& bytes) const {
        // An empty value is stored from a pointer to no bytes, never from none, so that every
        // program stores one with the same call.
        static const BYTE kNoData = 0;
        return RegSetValueExA(key_, name, 0, type, bytes.empty() ? &kNoData : bytes.data(),
                              static_cast<DWORD>(bytes.size()));
    }
    // A REG_SZ value, its zero byte included.
    LONG set_text(const char* name, const std::string& text) const {
        return RegSetValueExA(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                              static_cast<DWORD>(text.size() + 1));
    }
    LONG query(const char* name, std::vector<std::uint8_t>* bytes, DWORD* type = nullptr,
               QueryLimits limits = {}) const {
        return query_value_bytes(key_, name, bytes, type, limits);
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

}  // namespace quorvel::native
