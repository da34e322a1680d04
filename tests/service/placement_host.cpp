// A small host for the placement tests, run as a setuid-root copy by an unprivileged user: it
// says who it runs as, where the service puts each hive, and what it reads from the machine
// hive. It only reads, so that the system's own machine hive is never made or changed.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "hive_location.h"
#include "quorvel_registry.h"

using namespace quorvel::service;

namespace {

std::string where(HiveKind hive) {
    HiveLocation location;
    const LONG status = locate_hive(hive, &location);
    return status == ERROR_SUCCESS ? location.file : "<status " + std::to_string(status) + ">";
}

// The value's text, or its status when it cannot be read.
std::string machine_value(const char* path, const char* name) {
    HKEY key = 0;
    LONG status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key);
    if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
    std::vector<char> data(256);
    DWORD size = static_cast<DWORD>(data.size() - 1);
    status =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS) return "<status " + std::to_string(status) + ">";
    return std::string(data.data());
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("euid %u\n", static_cast<unsigned>(geteuid()));
    if (argc > 1 && std::string(argv[1]) == "--who") return 0;
    std::printf("machine %s\n", where(HiveKind::kMachine).c_str());
    std::printf("user %s\n", where(HiveKind::kUser).c_str());
    std::printf("value %s\n", machine_value("Software\\QuorvelPlacement", "planted").c_str());
    return 0;
}
