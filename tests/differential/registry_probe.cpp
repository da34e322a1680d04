// Runs one list of registry scenarios through whichever registry this program was built
// for (advapi32 on Windows, our service elsewhere) and prints one line per scenario, so
// that the two can be compared line by line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "native_registry.h"

namespace {

const char* const kBase = "Software\\quorvel-differential";

struct Probe {
    HKEY base = 0;
    std::vector<HKEY> opened;

    ~Probe() {
        for (HKEY key : opened) RegCloseKey(key);
    }

    LONG create(HKEY parent, const char* path, HKEY* key, REGSAM access = KEY_ALL_ACCESS) {
        *key = 0;
        DWORD disposition = 0;
        char empty_class[] = "";
        const LONG status = RegCreateKeyExA(parent, path, 0, empty_class, REG_OPTION_NON_VOLATILE,
                                            access, nullptr, key, &disposition);
        if (status == ERROR_SUCCESS) opened.push_back(*key);
        return status;
    }
    LONG open(HKEY parent, const char* path, HKEY* key, REGSAM access = KEY_READ) {
        *key = 0;
        const LONG status = RegOpenKeyExA(parent, path, 0, access, key);
        if (status == ERROR_SUCCESS) opened.push_back(*key);
        return status;
    }
};

void report(const char* scenario, const std::string& outcome) {
    std::printf("%s: %s\n", scenario, outcome.c_str());
}

std::string status_text(LONG status) {
    return std::to_string(status);
}

// "status type size bytes" of a full query of name below key.
std::string query(HKEY key, const char* name) {
    DWORD type = 0;
    DWORD size = 0;
    LONG status = RegQueryValueExA(key, name, nullptr, &type, nullptr, &size);
    std::string out = status_text(status);
    if (status != ERROR_SUCCESS) return out;
    std::vector<BYTE> data(size + 1);
    DWORD capacity = size;
    status = RegQueryValueExA(key, name, nullptr, &type, data.data(), &capacity);
    out += " " + status_text(status) + " type=" + std::to_string(type) +
           " size=" + std::to_string(capacity) + " bytes=";
    static const char kHex[] = "0123456789abcdef";
    for (DWORD i = 0; i < capacity; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

LONG set_bytes(HKEY key, const char* name, DWORD type, const std::string& bytes) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                          static_cast<DWORD>(bytes.size()));
}

}  // namespace

int main() {
    Probe p;
    if (p.create(HKEY_CURRENT_USER, kBase, &p.base) != ERROR_SUCCESS) {
        std::fprintf(stderr, "registry_probe: cannot create the base key\n");
        return 1;
    }
    HKEY key = 0;
    HKEY other = 0;

    report("open missing key", status_text(p.open(p.base, "missing\\deeper", &key)));
    report("open leading backslash", status_text(p.open(p.base, "\\x", &key)));
    report("create leading backslash", status_text(p.create(p.base, "\\x", &key)));
    const LONG null_path_status = p.open(p.base, nullptr, &key);
    report("open null path",
           status_text(null_path_status) + (key != p.base ? " new handle" : " same handle"));
    report("open empty path", status_text(p.open(p.base, "", &key)));

    p.create(p.base, "Case\\MixedName", &key);
    set_bytes(key, "ValueName", REG_SZ, std::string("abc", 4));
    report("open other case", status_text(p.open(p.base, "case\\MIXEDNAME", &other)));
    report("query other case", query(other, "VALUENAME"));

    report("create trailing backslash", status_text(p.create(p.base, "trail\\", &key)));
    report("open trailing backslash", status_text(p.open(p.base, "trail\\", &other)));
    report("open without trailing backslash", status_text(p.open(p.base, "trail", &other)));
    report("create doubled backslash", status_text(p.create(p.base, "dbl\\\\inner", &key)));
    report("open doubled backslash", status_text(p.open(p.base, "dbl\\inner", &other)));

    const std::string name255(255, 'k');
    const std::string name256(256, 'k');
    report("create key name 255", status_text(p.create(p.base, name255.c_str(), &key)));
    report("create key name 256", status_text(p.create(p.base, name256.c_str(), &key)));
    report("open key name 256", status_text(p.open(p.base, name256.c_str(), &key)));

    p.create(p.base, "values", &key);
    const std::string value16383(16383, 'v');
    const std::string value16384(16384, 'v');
    report("set value name 16383", status_text(set_bytes(key, value16383.c_str(), REG_SZ, "x")));
    report("set value name 16384", status_text(set_bytes(key, value16384.c_str(), REG_SZ, "x")));

    set_bytes(key, "dword", REG_DWORD, std::string("\x41\0\0\0", 4));
    report("query dword", query(key, "dword"));
    set_bytes(key, "odd type", 0x12345678, std::string("\x01\x00\xff", 3));
    report("query odd type", query(key, "odd type"));
    set_bytes(key, "binary", REG_BINARY, std::string("\x00\x01", 2));
    report("query binary", query(key, "binary"));
    set_bytes(key, "empty data", REG_BINARY, std::string());
    report("query empty data", query(key, "empty data"));
    report("set default by empty name",
           status_text(set_bytes(key, "", REG_SZ, std::string("d", 2))));
    report("query default by null name", query(key, nullptr));
    report("query missing value", query(key, "missing"));

    set_bytes(key, "ten", REG_BINARY, "0123456789");
    BYTE small[4];
    DWORD small_size = sizeof small;
    const LONG small_status = RegQueryValueExA(key, "ten", nullptr, nullptr, small, &small_size);
    report("query small buffer", status_text(small_status) + " size=" + std::to_string(small_size));
    DWORD size_only = 0;
    const LONG size_status = RegQueryValueExA(key, "ten", nullptr, nullptr, nullptr, &size_only);
    report("query size only", status_text(size_status) + " size=" + std::to_string(size_only));

    p.open(p.base, "values", &other, KEY_READ);
    report("set through read handle", status_text(set_bytes(other, "x", REG_SZ, "y")));
    report("create through read handle", status_text(p.create(other, "sub", &key)));

    HKEY closed = 0;
    p.open(p.base, "values", &closed);
    RegCloseKey(closed);
    p.opened.pop_back();
    report("query closed handle", query(closed, "ten"));
    report("open below closed handle", status_text(p.open(closed, "", &key)));
    HKEY forged;
    const std::uint32_t forged_bits = 0x00001234;
    std::memcpy(&forged, &forged_bits, sizeof forged);
    report("query forged handle", query(forged, "ten"));
    report("close predefined root", status_text(RegCloseKey(HKEY_CURRENT_USER)));

    std::string deep = "deep";
    for (int level = 0; level < 600; ++level) deep += "\\d";
    report("create 600 levels", status_text(p.create(p.base, deep.c_str(), &key)));

    p.create(HKEY_LOCAL_MACHINE, "Software\\Classes\\quorvel-differential", &key);
    set_bytes(key, "shared", REG_SZ, std::string("classes", 8));
    const LONG classes_status = p.open(HKEY_CLASSES_ROOT, "quorvel-differential", &other);
    report("classes root is machine classes",
           status_text(classes_status) + " " + query(other, "shared"));
    return 0;
}
