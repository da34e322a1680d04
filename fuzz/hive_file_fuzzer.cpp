// Any bytes as the user's hive file: the service must never crash on them, a file that is not
// one of our hives must give failures, list nothing and be left byte for byte as it was, a file
// that takes a write must give it back, and every status the service's own calls give is one
// of those it documents.
//
// The hive file of one input is written over the last one's, and every connection is closed
// before the input ends, so that an input ends with the memory it began with and libFuzzer's
// leak check after an input runs only where one leaked.
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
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

// Over the file that is there, in place: the memory file system keeps its pages.
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
    close(fd);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

[[noreturn]] void wrong(const std::string& what) {
    std::fprintf(stderr, "hive file: %s\n", what.c_str());
    std::abort();
}

// What the service's calls may answer over any file at the hive's place: success, a missing
// key or value, the end of a listing, a buffer too small, or a hive it refuses (access, a
// damaged or foreign file, a failed read, no memory), as its header documents. A key gone
// (1018) too: in a file whose index holds rows its table lacks (damage SQLite reads without
// noticing), even the root is found by path and then missing by id.
void check_status(const char* call, LONG status, std::initializer_list<LONG> also) {
    for (const LONG allowed : {0L, 2L, 5L, 8L, 14L, 1009L, 1016L, 1018L}) {
        if (status == allowed) return;
    }
    for (const LONG allowed : also) {
        if (status == allowed) return;
    }
    wrong(std::string(call) + " gave status " + std::to_string(status));
}

// Whether SQLite's own check of the file as it stands (its WAL, if any, aside) finds nothing
// wrong.
bool sound_to_sqlite(const std::string& path) {
    sqlite3* db = nullptr;
    const std::string uri = "file:" + path + "?immutable=1";
    bool sound = false;
    if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* check = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
            sqlite3_step(check) == SQLITE_ROW) {
            const auto* first = sqlite3_column_text(check, 0);
            sound =
                first != nullptr && std::strcmp(reinterpret_cast<const char*>(first), "ok") == 0;
        }
        sqlite3_finalize(check);
    }
    sqlite3_close(db);
    return sound;
}

// The keys HKEY_CURRENT_USER lists: whether one is name (compared as ASCII without case).
bool lists_key(const char* name) {
    char found[1024];
    for (DWORD index = 0; index < 4096; ++index) {
        DWORD length = sizeof found;
        const LONG status = RegEnumKeyExA(HKEY_CURRENT_USER, index, found, &length, nullptr,
                                          nullptr, nullptr, nullptr);
        check_status("RegEnumKeyExA(HKEY_CURRENT_USER)", status, {234, 259});
        if (status == ERROR_MORE_DATA) continue;  // a longer name than "Software"
        if (status != ERROR_SUCCESS) return false;
        if (strcasecmp(found, name) == 0) return true;
    }
    return true;  // a hive of more keys than are looked at
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const HiveFolder& registry = HiveFolder::get();
    registry.fresh_but_user_file();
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

    // What a stored value must give back (its text by either root, its bytes, its key
    // opening) is judged once the connections are closed, and only for a file SQLite's own
    // check finds sound: a damaged one can take a write and then fail to read it (a failure,
    // which the exports answer with the empty text), or, where its table and indexes disagree
    // (damage SQLite reads without noticing), take it by one and answer otherwise by the other.
    std::string broken;
    if (stored == 1 && after != "fuzzed") broken = "a stored value did not read back";
    if (stored == 1 && through_users != "fuzzed" && broken.empty()) {
        broken = "HKEY_USERS shows another hive";
    }

    // The service's own calls, whose statuses say more than the exports' answers.
    HKEY key = 0;
    const LONG opened = RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Fuzz", 0, KEY_READ, &key);
    check_status("RegOpenKeyExA(HKEY_CURRENT_USER, Software\\Fuzz)", opened, {});
    if (opened == ERROR_SUCCESS) {
        char text[16];
        DWORD type = 0;
        DWORD length = sizeof text;
        const LONG queried =
            RegQueryValueExA(key, "v", nullptr, &type, reinterpret_cast<BYTE*>(text), &length);
        check_status("RegQueryValueExA(Software\\Fuzz, v)", queried, {234});
        if (stored == 1 && (queried != ERROR_SUCCESS || type != REG_SZ || length != 7 ||
                            std::memcmp(text, "fuzzed", 7) != 0)) {
            if (broken.empty()) broken = "the stored value's type or bytes came back otherwise";
        }
        RegCloseKey(key);
    } else if (stored == 1 && broken.empty()) {
        broken = "the key a value was stored in does not open";
    }
    // A hive the service refused answers a listing as it answered the open, and every try
    // costs an attempt to open it again: only a hive it took is listed.
    const bool took_hive = opened == ERROR_SUCCESS || opened == ERROR_FILE_NOT_FOUND;
    const bool software_listed = took_hive && lists_key("Software");
    // Whether the key a value went to is listed under its name is not judged: a file may hold
    // a key whose name does not fold to the path it is found by, which SQLite finds sound and
    // nothing but reading every row would find out.

    if (!may_be_ours(data, size)) {
        if (software != 0 || stored != 0 || !before.empty() || !after.empty()) {
            wrong("a foreign file was taken as a hive");
        }
        if (software_listed) wrong("a foreign file lists keys");
    }
    // Closing every connection is when SQLite would write back anything it held.
    quorvel::service::reset_service();
    if (!broken.empty() && sound_to_sqlite(hive)) wrong(broken);
    if (!may_be_ours(data, size)) {
        const std::string now = read_file(hive);
        if (now.size() != size || (size > 0 && std::memcmp(now.data(), data, size) != 0)) {
            wrong("a foreign file was changed");
        }
    }
    return 0;
}
