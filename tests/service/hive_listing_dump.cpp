/*
 * Turns a registry tree into text and compares such texts, so that tests can check a hive's
 * contents as strings. A recursive walk appends to one output string shared by all its levels and
 * gives up at the first call that fails. The comparison and the filter work on text alone, so they
 * take a stored fixture listing as readily as a fresh one. The remaining functions copy a layout's
 * fixture hives to the given paths and read the listing stored beside them.
 */
#include "hive_listing_dump.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "platform/native/registry_key.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

std::string hex_of(const char* bytes, std::size_t size) {
    if (size == 0) return "-";
    std::string out;
    char digits[3];
    for (std::size_t i = 0; i < size; ++i) {
        // Without the cast, a negative char such as 0x80 would widen to ffffff80 and be cut to
        // "ff" by the three-byte buffer.
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(bytes[i]));
        out += digits;
    }
    return out;
}

bool dump_key(HKEY key, const std::string& path, std::string* out, std::string* error) {
    // Each level of the recursion holds its own 80 KiB of buffers, which is why they are on the
    // heap and not the stack.
    std::vector<char> name(16384);
    std::vector<char> data(65536);
    for (DWORD index = 0;; ++index) {
        // The call overwrites both lengths with those of the entry it found, so they are set back
        // to the full capacity before each call.
        DWORD name_length = static_cast<DWORD>(name.size());
        DWORD type = 0;
        DWORD size = static_cast<DWORD>(data.size());
        const LONG status = RegEnumValueA(key, index, name.data(), &name_length, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data.data()), &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            *error = "listing the values of " + path + ": status " + std::to_string(status);
            return false;
        }
        *out += "value " + path + "|" + hex_of(name.data(), name_length) + "|" +
                std::to_string(type) + "|" + hex_of(data.data(), size) + "\n";
    }
    for (DWORD index = 0;; ++index) {
        char subkey[256];
        DWORD subkey_length = sizeof subkey;
        char key_class[4096];
        DWORD class_length = sizeof key_class;
        FILETIME written{};
        const LONG status = RegEnumKeyExA(key, index, subkey, &subkey_length, nullptr, key_class,
                                          &class_length, &written);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) {
            *error = "listing the subkeys of " + path + ": status " + std::to_string(status);
            return false;
        }
        const std::string child_path = path + "\\" + std::string(subkey, subkey_length);
        // The high half is widened before the shift, since shifting a 32-bit value by 32 is
        // undefined. High 1 and low 5 give 4294967301.
        const unsigned long long time =
            (static_cast<unsigned long long>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
        *out += "key " + child_path + "|" + hex_of(key_class, class_length) + "|" +
                std::to_string(time) + "\n";
        native::RegistryKey child;
        const LONG opened = child.open(key, std::string(subkey, subkey_length));
        if (opened != ERROR_SUCCESS) {
            *error = "opening " + child_path + ": status " + std::to_string(opened);
            return false;
        }
        if (!dump_key(child.get(), child_path, out, error)) return false;
    }
    return true;
}

}  // namespace

std::string listing_dump(HKEY root, const std::string& root_name, std::string* error) {
    std::string out;
    // A failed walk may already have appended lines, which are dropped here so that a partial
    // listing can't pass for a whole one.
    return dump_key(root, root_name, &out, error) ? out : std::string();
}

std::string first_difference(const std::string& listed, const std::string& expected) {
    if (listed == expected) return "";
    std::istringstream got(listed);
    std::istringstream want(expected);
    std::string got_line;
    std::string want_line;
    for (int line = 1;; ++line) {
        const bool more_got = static_cast<bool>(std::getline(got, got_line));
        const bool more_wanted = static_cast<bool>(std::getline(want, want_line));
        if (!more_got) got_line = "(end)";
        if (!more_wanted) want_line = "(end)";
        // The end flags are tested as well as the text: listings that differ only in a final
        // newline have equal lines and run out together, and the loop must still stop there.
        if (got_line != want_line || !more_got || !more_wanted) {
            constexpr std::size_t kShown = 160;
            return "line " + std::to_string(line) + ": listed " + got_line.substr(0, kShown) +
                   ", expected " + want_line.substr(0, kShown);
        }
    }
}

std::string lines_below(const std::string& listing, const std::string& path) {
    std::istringstream lines(listing);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        const std::size_t space = line.find(' ');
        // The backslash after the path keeps out the key itself, its own values and siblings
        // sharing the prefix: for HKCU\Software, "key HKCU\Software\Full|..." stays, while "key
        // HKCU\Software|..." and "key HKCU\Software2|..." go.
        if (space != std::string::npos &&
            line.compare(space + 1, path.size() + 1, path + "\\") == 0) {
            kept += line + "\n";
        }
    }
    return kept;
}

namespace {

// Tests write to these copies, so the fixtures stay as they were; layout "3" reads
// layout3-machine.hive and layout3-user.hive.
void install_fixtures(const std::string& layout, const std::string& machine_hive,
                      const std::string& user_hive) {
    const std::string fixtures = QUORVEL_SERVICE_FIXTURES;
    write_file(machine_hive, read_file(fixtures + "/layout" + layout + "-machine.hive"), 0644);
    write_file(user_hive, read_file(fixtures + "/layout" + layout + "-user.hive"), 0644);
}

}  // namespace

void install_layout3_fixtures(const std::string& machine_hive, const std::string& user_hive) {
    install_fixtures("3", machine_hive, user_hive);
}

std::string layout3_fixture_listing() {
    return read_file(std::string(QUORVEL_SERVICE_FIXTURES) + "/layout3-hives.txt");
}

void install_layout4_fixtures(const std::string& machine_hive, const std::string& user_hive) {
    install_fixtures("4", machine_hive, user_hive);
}

std::string layout4_fixture_listing() {
    return read_file(std::string(QUORVEL_SERVICE_FIXTURES) + "/layout4-hives.txt");
}

}  // namespace quorvel::service::testing
