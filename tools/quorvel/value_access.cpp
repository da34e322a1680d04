#include "tools/quorvel/value_access.h"

#include "tools/quorvel/registry_api.h"
#include "tools/quorvel/registry_key.h"

namespace quorvel::tool {
namespace {

// A value that keeps growing between the size query and the read is read again, a bounded
// number of times.
constexpr int kMaxAttempts = 32;

}  // namespace

ValueRead read_value(Root root, const std::string& path, const std::string& name) {
    ValueRead read;
    read.value.name = name;
    OpenKey key;
    read.key_status = key.open(root, path, KEY_QUERY_VALUE);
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
    OpenKey key;
    const LONG status = key.create(root, path, KEY_SET_VALUE);
    if (status != ERROR_SUCCESS) return status;
    static const BYTE kNoData = 0;
    return RegSetValueExA(key.get(), name.c_str(), 0, type, data.empty() ? &kNoData : data.data(),
                          static_cast<DWORD>(data.size()));
}

}  // namespace quorvel::tool
