#include "tools/quorvel/value_access.h"

#include "tools/quorvel/registry_api.h"

namespace quorvel::tool {
namespace {

// A value that keeps growing between the size query and the read is read again, a bounded
// number of times.
constexpr int kMaxAttempts = 32;

HKEY root_handle(Root root) {
    switch (root) {
        case Root::kCurrentUser:
            return HKEY_CURRENT_USER;
        case Root::kLocalMachine:
            return HKEY_LOCAL_MACHINE;
        case Root::kUsers:
            return HKEY_USERS;
        case Root::kClassesRoot:
            break;
    }
    return HKEY_CLASSES_ROOT;
}

class KeyHandle {
  public:
    KeyHandle() = default;
    KeyHandle(const KeyHandle&) = delete;
    KeyHandle& operator=(const KeyHandle&) = delete;
    ~KeyHandle() {
        if (open_) RegCloseKey(key_);
    }
    HKEY* out() { return &key_; }
    void opened(LONG status) { open_ = status == ERROR_SUCCESS; }
    HKEY get() const { return key_; }

  private:
    HKEY key_{};
    bool open_ = false;
};

}  // namespace

ValueRead read_value(Root root, const std::string& path, const std::string& name) {
    ValueRead read;
    read.value.name = name;
    KeyHandle key;
    read.key_status = RegOpenKeyExA(root_handle(root), path.c_str(), 0, KEY_QUERY_VALUE, key.out());
    key.opened(read.key_status);
    if (read.key_status != ERROR_SUCCESS) return read;
    for (int attempt = 0;; ++attempt) {
        DWORD type = 0;
        DWORD size = 0;
        LONG status = RegQueryValueExA(key.get(), name.c_str(), nullptr, &type, nullptr, &size);
        if (status == ERROR_SUCCESS && size > kMaxValueBytes) status = ERROR_MORE_DATA;
        if (status != ERROR_SUCCESS) {
            read.value_status = status;
            return read;
        }
        std::vector<std::uint8_t> data(size);
        DWORD read_size = size;
        status = RegQueryValueExA(key.get(), name.c_str(), nullptr, &type,
                                  size > 0 ? data.data() : nullptr, &read_size);
        if (status == ERROR_MORE_DATA && attempt < kMaxAttempts) continue;
        read.value_status = status;
        if (status == ERROR_SUCCESS) {
            data.resize(read_size);
            read.value.type = type;
            read.value.data = std::move(data);
        }
        return read;
    }
}

std::int32_t write_value(Root root, const std::string& path, const std::string& name,
                         std::uint32_t type, const std::vector<std::uint8_t>& data) {
    KeyHandle key;
    char no_class[] = "";
    DWORD disposition = 0;
    LONG status =
        RegCreateKeyExA(root_handle(root), path.c_str(), 0, no_class, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, key.out(), &disposition);
    key.opened(status);
    if (status != ERROR_SUCCESS) return status;
    static const BYTE kNoData = 0;
    return RegSetValueExA(key.get(), name.c_str(), 0, type, data.empty() ? &kNoData : data.data(),
                          static_cast<DWORD>(data.size()));
}

}  // namespace quorvel::tool
