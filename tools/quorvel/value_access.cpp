#include "value_access.h"

#include "native_registry.h"
#include "platform/native/registry_key.h"
#include "root_keys.h"

namespace quorvel::tool {

using native::RegistryKey;

namespace {

// A value that keeps growing between the size query and the read is read again, a bounded
// number of times.
constexpr int kMaxReads = 33;

}  // namespace

ValueRead read_value(Root root, const std::string& path, const std::string& name) {
    ValueRead read;
    read.value.name = name;
    RegistryKey key;
    read.key_status = key.open(root_key(root), path, KEY_QUERY_VALUE);
    if (read.key_status != ERROR_SUCCESS) return read;
    DWORD type = 0;
    std::vector<std::uint8_t> data;
    read.value_status = key.query(name.c_str(), &data, &type, {kMaxReads, kMaxValueBytes});
    if (read.value_status == ERROR_SUCCESS) {
        read.value.type = type;
        read.value.data = std::move(data);
    }
    return read;
}

std::int32_t write_value(Root root, const std::string& path, const std::string& name,
                         std::uint32_t type, const std::vector<std::uint8_t>& data) {
    RegistryKey key;
    const LONG status = key.create(root_key(root), path, KEY_SET_VALUE);
    if (status != ERROR_SUCCESS) return status;
    return key.set(name.c_str(), type, data);
}

}  // namespace quorvel::tool
