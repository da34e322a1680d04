// Runs one list of registry scenarios through whichever registry this program was built
// for (advapi32 on Windows, our service elsewhere) and prints one line per scenario, so
// that the two can be compared line by line.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "native_registry.h"
#include "utf8_names.h"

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

struct NamePair {
    const char* label;
    const char* stored;
    const char* asked;
};

// Whether two spellings name one value and one key. The platform's registry outlives the
// probe: what an earlier run left is removed first.
void compare_names(Probe& p) {
    utf8_delete_tree(p.base, "names");
    const NamePair pairs[] = {
        {"e acute", "n\xC3\xA9", "n\xC3\x89"},
        {"y diaeresis", "\xC3\xBF", "\xC5\xB8"},
        {"sharp s, SS",
         "Stra\xC3\x9F"
         "e",
         "STRASSE"},
        {"sharp s, capital sharp s", "\xC3\x9F", "\xE1\xBA\x9E"},
        {"sigma", "\xCF\x83", "\xCE\xA3"},
        {"final sigma", "\xCF\x82", "\xCE\xA3"},
        {"Cyrillic de", "\xD0\xB4", "\xD0\x94"},
        {"Cyrillic io", "\xD1\x91", "\xD0\x81"},
        {"Kelvin sign, k", "\xE2\x84\xAA", "k"},
        {"Kelvin sign, K", "\xE2\x84\xAA", "K"},
        {"dotless i, I", "\xC4\xB1", "I"},
        {"dotless i, i", "\xC4\xB1", "i"},
        {"dotted I, i", "\xC4\xB0", "i"},
        {"dotted I, I", "\xC4\xB0", "I"},
        {"micro sign, mu", "\xC2\xB5", "\xCE\x9C"},
        {"long s, S", "\xC5\xBF", "S"},
        {"titlecase dz, DZ", "\xC7\x85", "\xC7\x84"},
        {"turned a, its capital", "\xC9\x90", "\xE2\xB1\xAF"},
        {"Deseret, beyond the BMP", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},
        {"e acute then 1, e acute then q",
         "\xC3\xA9"
         "1",
         "\xC3\xA9q"},
        {"e acute then aB, E acute then Ab",
         "\xC3\xA9"
         "aB",
         "\xC3\x89"
         "Ab"},
        {"euro sign then ab, then AB",
         "\xE2\x82\xAC"
         "ab",
         "\xE2\x82\xAC"
         "AB"},
        {"beyond the BMP then z, then Z",
         "\xF0\x9F\x98\x80"
         "z",
         "\xF0\x9F\x98\x80"
         "Z"},
    };
    int n = 0;
    for (const NamePair& pair : pairs) {
        HKEY parent = 0;
        const std::string path = "names\\" + std::to_string(n++);
        if (p.create(p.base, path.c_str(), &parent) != ERROR_SUCCESS) continue;
        HKEY key = 0;
        std::string outcome;
        if (utf8_create(parent, pair.stored, &key) == ERROR_SUCCESS) RegCloseKey(key);
        const LONG opened = utf8_open(parent, pair.asked, &key);
        if (opened == ERROR_SUCCESS) RegCloseKey(key);
        utf8_set(parent, pair.stored);
        outcome =
            "key " + status_text(opened) + ", value " + status_text(utf8_query(parent, pair.asked));
        utf8_set(parent, pair.asked);
        DWORD values = 0;
        std::string name;
        while (utf8_value_at(parent, values, &name)) ++values;
        outcome += ", values after both " + std::to_string(values);
        report((std::string("name case ") + pair.label).c_str(), outcome);
    }

    // A key whose name ends in ASCII after another character, made by one call, is the parent
    // that the next call's path names.
    HKEY parent = 0;
    if (p.create(p.base, "names\\parent", &parent) != ERROR_SUCCESS) return;
    HKEY made = 0;
    if (utf8_create(parent, "\xC3\xA9z", &made) == ERROR_SUCCESS) RegCloseKey(made);
    if (utf8_create(parent, "\xC3\xA9z\\Child", &made) == ERROR_SUCCESS) RegCloseKey(made);
    DWORD subkeys = 0;
    for (char name[256];; ++subkeys) {
        DWORD length = sizeof name;
        if (RegEnumKeyExA(parent, subkeys, name, &length, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
    }
    report("a key ending in ASCII after e acute, then a key below it",
           "subkeys=" + std::to_string(subkeys));
    RegCloseKey(parent);
    p.opened.pop_back();

    HKEY order = 0;
    if (p.create(p.base, "names\\order", &order) != ERROR_SUCCESS) return;
    for (const char* name : {"\xC3\xA9", "_", "b", "A"}) utf8_set(order, name);
    std::string listed;
    std::string name;
    for (DWORD index = 0; utf8_value_at(order, index, &name); ++index) listed += name + " ";
    report("names listed in upper-cased order", listed);
    RegCloseKey(order);
    p.opened.pop_back();
    utf8_delete_tree(p.base, "names");
}

// HKEY_CLASSES_ROOT merges the machine's and the user's classes, the user's first.
void compare_classes(Probe& p) {
    const char* const user = "Software\\Classes\\quorvel-diff-user";
    const char* const both = "Software\\Classes\\quorvel-diff-both";
    const char* const fresh = "Software\\Classes\\quorvel-diff-new";
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        for (const char* path : {user, both, fresh}) RegDeleteKeyA(root, path);
    }
    HKEY key = 0;
    p.create(HKEY_CURRENT_USER, user, &key);
    set_bytes(key, "which", REG_SZ, std::string("user", 5));
    p.create(HKEY_LOCAL_MACHINE, both, &key);
    set_bytes(key, "which", REG_SZ, std::string("machine", 8));
    set_bytes(key, "machine only", REG_SZ, std::string("m", 2));
    p.create(HKEY_CURRENT_USER, both, &key);
    set_bytes(key, "which", REG_SZ, std::string("user", 5));

    report("classes root shows a user class",
           status_text(p.open(HKEY_CLASSES_ROOT, "quorvel-diff-user", &key)) + " " +
               query(key, "which"));
    report("classes root prefers the user class",
           status_text(p.open(HKEY_CLASSES_ROOT, "quorvel-diff-both", &key)) + " " +
               query(key, "which"));
    report("classes root leaves out the machine values of a user class",
           query(key, "machine only"));
    p.open(HKEY_CLASSES_ROOT, "quorvel-diff-both", &key, KEY_ALL_ACCESS);
    set_bytes(key, "written", REG_SZ, std::string("x", 2));
    HKEY user_key = 0;
    p.open(HKEY_CURRENT_USER, both, &user_key);
    report("classes root writes a value to the user class", query(user_key, "written"));
    p.create(HKEY_CLASSES_ROOT, "quorvel-diff-new", &key);
    HKEY machine_key = 0;
    report("classes root makes a new key in the machine classes",
           status_text(p.open(HKEY_LOCAL_MACHINE, fresh, &machine_key)) + " user " +
               status_text(p.open(HKEY_CURRENT_USER, fresh, &user_key)));
    int listed_both = 0;
    int listed_user = 0;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(HKEY_CLASSES_ROOT, index, name, &length, nullptr, nullptr, nullptr,
                          nullptr) != ERROR_SUCCESS) {
            break;
        }
        listed_both += std::string(name) == "quorvel-diff-both";
        listed_user += std::string(name) == "quorvel-diff-user";
    }
    report("classes root lists each class once",
           std::to_string(listed_both) + " " + std::to_string(listed_user));
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
        for (const char* path : {user, both, fresh}) RegDeleteKeyA(root, path);
    }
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
    const HKEY roots[] = {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS};
    const char* const root_names[] = {"HKCR", "HKCU", "HKLM", "HKU"};
    for (int r = 0; r < 4; ++r) {
        for (const char* path : {"", static_cast<const char*>(nullptr)}) {
            HKEY opened = 0;
            const LONG status = RegOpenKeyExA(roots[r], path, 0, KEY_READ, &opened);
            const std::string outcome =
                status_text(status) + (opened == roots[r] ? " same handle" : " new handle") +
                ", close " + status_text(RegCloseKey(opened)) + ", then open below " +
                status_text(p.open(roots[r], "Software", &key));
            report(("open " + std::string(path ? "empty" : "null") + " path on " + root_names[r])
                       .c_str(),
                   outcome);
        }
    }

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

    // HKEY_USERS holds .DEFAULT beside the users' hives (documented; Wine has it too).
    report("open HKU\\.DEFAULT", status_text(p.open(HKEY_USERS, ".DEFAULT", &key)));
    bool listed = false;
    for (DWORD index = 0;; ++index) {
        char name[256];
        DWORD length = sizeof name;
        if (RegEnumKeyExA(HKEY_USERS, index, name, &length, nullptr, nullptr, nullptr, nullptr)) {
            break;
        }
        std::string upper(name);
        for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        listed = listed || upper == ".DEFAULT";
    }
    report("HKU lists .DEFAULT", listed ? "yes" : "no");

    compare_classes(p);
    compare_names(p);
    return 0;
}
