// One value read or written through the platform's registry functions, for the commands
// that must tell a missing key from a missing value, a refusal or a damaged hive: the
// library's exports answer only with text or 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "reg_file.h"
#include "root_names.h"

namespace quorvel::tool {

struct ValueRead {
    std::int32_t key_status = 0;    // opening the key
    std::int32_t value_status = 0;  // reading the value, once the key is open
    RegValue value;
};

ValueRead read_value(Root root, const std::string& path, const std::string& name);

// Creates the key when it is missing. The platform's status.
std::int32_t write_value(Root root, const std::string& path, const std::string& name,
                         std::uint32_t type, const std::vector<std::uint8_t>& data);

}  // namespace quorvel::tool
