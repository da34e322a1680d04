// Any bytes as the user's hive file: the service must never crash on them, a file that is not
// one of our hives must give failures and be left byte for byte as it was, and a file that
// takes a write must give it back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "hive_folder.h"
#include "hive_schema.h"
#include "quorvel.h"
#include "quorvel_registry.h"
#include "service_control.h"

namespace {

using quorvel::fuzz::HiveFolder;

std::uint32_t read_u32(const std::uint8_t* bytes) {
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// A file the service may take as one of its hives carries SQLite's header with our
// application id, a layout version the service knows, and WAL mode. Anything else is foreign,
// whatever else it holds.
bool may_be_ours(const std::uint8_t* data, std::size_t size) {
    if (size < 100 || std::memcmp(data, "SQLite format 3", 16) != 0) return false;
    const std::uint32_t layout = read_u32(data + 60);
    return read_u32(data + 68) == quorvel::service::kHiveApplicationId && layout >= 1 &&
           layout <= quorvel::service::kHiveSchemaVersion && data[18] == 2 && data[19] == 2;
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    close(fd);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void wrong(const char* what) {
    std::fprintf(stderr, "hive file: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const HiveFolder& registry = HiveFolder::get();
    registry.fresh();
    const std::string hive = registry.user_hive();
    write_file(hive, data, size);

    const std::uint32_t user = GetReservedKey(1);
    // An empty path gives the predefined key itself back, as documented, without the hive.
    if (GetSubKey(user, "") != user) wrong("an empty path did not give the predefined key back");
    const std::string before = GetValueData(user, "Software\\Fuzz", "v");
    const int stored = SetValueData(user, "Software\\Fuzz", "v", "fuzzed");
    const std::string after = GetValueData(user, "Software\\Fuzz", "v");
    const std::uint32_t software = GetSubKey(user, "Software");
    if (software != 0) RegCloseKey(software);
    // HKEY_USERS\<uid> is the same hive by another way.
    const std::string users_path = std::to_string(getuid()) + "\\Software\\Fuzz";
    const std::string through_users = GetValueData(GetReservedKey(3), users_path.c_str(), "v");

    if (stored == 1 && after != "fuzzed") wrong("a stored value did not read back");
    if (stored == 1 && through_users != "fuzzed") wrong("HKEY_USERS shows another hive");

    if (!may_be_ours(data, size)) {
        if (software != 0 || stored != 0 || !before.empty() || !after.empty()) {
            wrong("a foreign file was taken as a hive");
        }
        // Closing every connection is when SQLite would write back anything it held.
        quorvel::service::reset_service();
        const std::string now = read_file(hive);
        if (now.size() != size || (size > 0 && std::memcmp(now.data(), data, size) != 0)) {
            wrong("a foreign file was changed");
        }
    }
    return 0;
}
