// The platform's registry rules, case by case. Where the platform's documentation and Wine 8
// disagree, the expected value is the documentation's and the case says so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// A small tree below HKCU\Software\QTest: Alpha\Beta, and Alpha holds Name = "Value".
class SemanticsTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\QTest", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &base_, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(put_string(base_, "Alpha\\Beta", "Inner", "deep"), ERROR_SUCCESS);
        ASSERT_EQ(put_string(base_, "Alpha", "Name", "Value"), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(base_);
        RegistryTest::TearDown();
    }
    HKEY base_ = 0;
};

struct OpenCase {
    const char* label;
    const char* path;
    LONG status;
};

const std::string kLongest(255, 'k');
const std::string kTooLong(256, 'k');

std::string repeated(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}
// Characters are code points of well-formed UTF-8; anything else counts in bytes.
const std::string kLongestUtf8 = repeated("\xC3\xA9", 255);
const std::string kTooLongUtf8 = repeated("\xC3\xA9", 256);
const std::string kEncodedSurrogates = repeated("\xED\xA0\x80", 100);

TEST_F(SemanticsTest, OpenKeyPaths) {
    const std::vector<OpenCase> cases = {
        {"plain name", "Alpha", ERROR_SUCCESS},
        {"two levels", "Alpha\\Beta", ERROR_SUCCESS},
        {"names compare without case", "aLPHA\\bEtA", ERROR_SUCCESS},
        {"trailing backslash is skipped (Wine)", "Alpha\\", ERROR_SUCCESS},
        {"doubled backslash is skipped (Wine)", "Alpha\\\\Beta", ERROR_SUCCESS},
        {"tripled backslash is skipped (Wine)", "Alpha\\\\\\Beta\\\\", ERROR_SUCCESS},
        {"leading backslash", "\\Alpha", ERROR_BAD_PATHNAME},
        {"backslash alone", "\\", ERROR_BAD_PATHNAME},
        {"missing key", "Gamma", ERROR_FILE_NOT_FOUND},
        {"missing below existing", "Alpha\\Gamma", ERROR_FILE_NOT_FOUND},
        {"dot-dot is a name, not the parent", "Alpha\\Beta\\..", ERROR_FILE_NOT_FOUND},
        {"prefix of a name is not the name", "Alph", ERROR_FILE_NOT_FOUND},
        {"name of 256 characters (documented limit 255; Wine takes 256)", kTooLong.c_str(),
         ERROR_INVALID_PARAMETER},
    };
    for (const OpenCase& c : cases) {
        HKEY key = 0x1234;
        EXPECT_EQ(RegOpenKeyExA(base_, c.path, 0, KEY_READ, &key), c.status) << c.label;
        if (c.status == ERROR_SUCCESS) {
            EXPECT_NE(key, 0u) << c.label;
            RegCloseKey(key);
        } else {
            EXPECT_EQ(key, 0u) << c.label << ": a failed open leaves no handle";
        }
    }
}

TEST_F(SemanticsTest, EmptyOrNullPathOpensTheSameKey) {
    // Documented (and Wine agrees): a predefined key gives back itself, which closing leaves
    // usable; any other key a new handle to the same key.
    const HKEY parents[] = {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS,
                            base_};
    const char* paths[] = {"", nullptr};
    for (const HKEY parent : parents) {
        for (const char* path : paths) {
            HKEY key = 0;
            ASSERT_EQ(RegOpenKeyExA(parent, path, 0, KEY_READ, &key), ERROR_SUCCESS);
            if (parent == base_) {
                EXPECT_NE(key, parent);
                EXPECT_NE(key, 0u);
            } else {
                EXPECT_EQ(key, parent);
            }
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            if (parent == HKEY_CURRENT_USER || parent == base_) {
                const char* below = parent == base_ ? "Alpha" : "Software\\QTest\\Alpha";
                EXPECT_EQ(get_string(parent, below, "Name"), "Value")
                    << "the parent is still open after the new handle is closed";
            }
        }
    }
}

struct CreateCase {
    const char* label;
    const char* path;
    LONG status;
    DWORD disposition;       // when status is ERROR_SUCCESS
    const char* then_opens;  // a path that exists afterwards, or null
};

TEST_F(SemanticsTest, CreateKeyPaths) {
    const std::vector<CreateCase> cases = {
        {"new key", "Fresh", ERROR_SUCCESS, REG_CREATED_NEW_KEY, "Fresh"},
        {"existing key", "Alpha", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY, "Alpha"},
        {"existing key in other case", "ALPHA\\beta", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY,
         "Alpha\\Beta"},
        {"missing parents are made", "One\\Two\\Three", ERROR_SUCCESS, REG_CREATED_NEW_KEY,
         "One\\Two"},
        {"trailing backslash (Wine)", "Trail\\", ERROR_SUCCESS, REG_CREATED_NEW_KEY, "Trail"},
        {"doubled backslash (Wine)", "Dbl\\\\Sub", ERROR_SUCCESS, REG_CREATED_NEW_KEY, "Dbl\\Sub"},
        // The documentation says the key "existed and was simply opened"; Wine reports new.
        {"empty path", "", ERROR_SUCCESS, REG_OPENED_EXISTING_KEY, nullptr},
        {"null path", nullptr, ERROR_SUCCESS, REG_OPENED_EXISTING_KEY, nullptr},
        {"leading backslash", "\\Lead", ERROR_BAD_PATHNAME, 0, nullptr},
        {"name of 255 characters", kLongest.c_str(), ERROR_SUCCESS, REG_CREATED_NEW_KEY,
         kLongest.c_str()},
        {"name of 256 characters (Wine takes it)", kTooLong.c_str(), ERROR_INVALID_PARAMETER, 0,
         nullptr},
        {"name of 255 two-byte UTF-8 characters", kLongestUtf8.c_str(), ERROR_SUCCESS,
         REG_CREATED_NEW_KEY, kLongestUtf8.c_str()},
        {"name of 256 UTF-8 characters", kTooLongUtf8.c_str(), ERROR_INVALID_PARAMETER, 0, nullptr},
        {"100 encoded surrogates are 300 bytes, not UTF-8", kEncodedSurrogates.c_str(),
         ERROR_INVALID_PARAMETER, 0, nullptr},
    };
    for (const CreateCase& c : cases) {
        HKEY key = 0x1234;
        DWORD disposition = 0;
        EXPECT_EQ(RegCreateKeyExA(base_, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  &disposition),
                  c.status)
            << c.label;
        if (c.status == ERROR_SUCCESS) {
            EXPECT_EQ(disposition, c.disposition) << c.label;
            RegCloseKey(key);
        } else {
            EXPECT_EQ(key, 0u) << c.label;
        }
        if (c.then_opens) {
            HKEY opened = 0;
            EXPECT_EQ(RegOpenKeyExA(base_, c.then_opens, 0, KEY_READ, &opened), ERROR_SUCCESS)
                << c.label;
            RegCloseKey(opened);
        }
    }
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(base_, "Lead", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
}

TEST_F(SemanticsTest, CreatedKeyKeepsItsFirstSpelling) {
    // Windows lists sub-keys as first created; with no listing call yet, the hive shows it.
    ASSERT_EQ(native::RegistryKey().create(base_, "MixedCase"), ERROR_SUCCESS);
    ASSERT_EQ(native::RegistryKey().create(base_, "mixedcase"), ERROR_SUCCESS);
    // Reading the file here would drop this process's SQLite locks on it: let go first.
    reset_service();
    const std::string hive = read_file(user_hive()) + read_file(user_hive() + "-wal");
    EXPECT_NE(hive.find("MixedCase"), std::string::npos);
    EXPECT_EQ(hive.find("mixedcase"), std::string::npos);
}

TEST_F(SemanticsTest, DepthLimits) {
    // 512 levels below the root at most, and at most 32 new levels in one call (documented;
    // Wine has neither limit).
    std::string level32;
    for (int i = 0; i < 32; ++i) level32 += (i ? "\\L" : "L") + std::to_string(i);
    const std::string level33 = level32 + "\\L32";

    HKEY key = 0;
    EXPECT_EQ(RegCreateKeyExA(base_, level33.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExA(base_, "L0", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND)
        << "a refused create leaves no part of its path behind";

    // base_ is 2 levels deep; 15 calls of 32 levels reach 482, 30 more reach 512.
    HKEY current = 0;
    ASSERT_EQ(RegOpenKeyExA(base_, "", 0, KEY_ALL_ACCESS, &current), ERROR_SUCCESS);
    for (int call = 0; call < 15; ++call) {
        HKEY next = 0;
        ASSERT_EQ(RegCreateKeyExA(current, level32.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &next, nullptr),
                  ERROR_SUCCESS)
            << "call " << call;
        RegCloseKey(current);
        current = next;
    }
    std::string level30;
    for (int i = 0; i < 30; ++i) level30 += (i ? "\\M" : "M") + std::to_string(i);
    HKEY deepest = 0;
    ASSERT_EQ(RegCreateKeyExA(current, level30.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &deepest, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(
        RegCreateKeyExA(deepest, "TooDeep", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(deepest, "v", 0, REG_DWORD, reinterpret_cast<const BYTE*>("abcd"), 4),
              ERROR_SUCCESS);
    RegCloseKey(deepest);
    RegCloseKey(current);
}

struct StoredValue {
    const char* label;
    DWORD type;
    std::string bytes;
};

TEST_F(SemanticsTest, ValuesKeepTheirTypeAndBytesExactly) {
    const std::vector<StoredValue> cases = {
        // Wine appends a terminator to REG_SZ data given without one; the documentation says
        // data is stored as given and callers must allow for a missing terminator.
        {"string without terminator", REG_SZ, std::string("abc", 3)},
        {"string with terminator", REG_SZ, std::string("abc\0", 4)},
        {"binary with zero bytes", REG_BINARY, std::string("\0\1\0\2\xff", 5)},
        {"no bytes", REG_BINARY, std::string()},
        {"unknown type number", 12345, std::string("xyz", 3)},
        {"largest type number", 0xFFFFFFFFu, std::string("t", 1)},
        {"large value", REG_BINARY, std::string(1 << 20, '\x5a')},
    };
    for (const StoredValue& c : cases) {
        ASSERT_EQ(
            RegSetValueExA(base_, c.label, 0, c.type, reinterpret_cast<const BYTE*>(c.bytes.data()),
                           static_cast<DWORD>(c.bytes.size())),
            ERROR_SUCCESS)
            << c.label;
    }
    for (const StoredValue& c : cases) {
        std::string got;
        DWORD type = 0;
        EXPECT_EQ(get_bytes(base_, "", c.label, &got, &type), ERROR_SUCCESS) << c.label;
        EXPECT_EQ(type, c.type) << c.label;
        EXPECT_EQ(got, c.bytes) << c.label;
    }
}

TEST_F(SemanticsTest, ValueNames) {
    const BYTE one[] = {'1'};
    const BYTE two[] = {'2'};
    // The empty and the null name are both the key's default value.
    ASSERT_EQ(RegSetValueExA(base_, nullptr, 0, REG_SZ, one, 1), ERROR_SUCCESS);
    std::string got;
    EXPECT_EQ(get_bytes(base_, "", "", &got), ERROR_SUCCESS);
    EXPECT_EQ(got, "1");
    ASSERT_EQ(RegSetValueExA(base_, "", 0, REG_SZ, two, 1), ERROR_SUCCESS);
    EXPECT_EQ(get_bytes(base_, "", nullptr, &got), ERROR_SUCCESS);
    EXPECT_EQ(got, "2");

    // Names compare without case; storing under another spelling replaces the value.
    ASSERT_EQ(RegSetValueExA(base_, "Colour", 0, REG_SZ, one, 1), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(base_, "COLOUR", 0, REG_BINARY, two, 1), ERROR_SUCCESS);
    DWORD type = 0;
    EXPECT_EQ(get_bytes(base_, "", "colour", &got, &type), ERROR_SUCCESS);
    EXPECT_EQ(got, "2");
    EXPECT_EQ(type, REG_BINARY);

    // A value name may hold backslashes; it is not a path.
    ASSERT_EQ(RegSetValueExA(base_, "a\\b", 0, REG_SZ, one, 1), ERROR_SUCCESS);
    EXPECT_EQ(get_bytes(base_, "", "a\\b", &got), ERROR_SUCCESS);
    EXPECT_EQ(get_bytes(base_, "a", "b", &got), ERROR_FILE_NOT_FOUND);

    // Values of one key are not values of another.
    EXPECT_EQ(get_bytes(base_, "Alpha\\Beta", "Name", &got), ERROR_FILE_NOT_FOUND);

    const std::string longest(16383, 'v');
    const std::string too_long(16384, 'v');
    EXPECT_EQ(RegSetValueExA(base_, longest.c_str(), 0, REG_SZ, one, 1), ERROR_SUCCESS);
    EXPECT_EQ(get_bytes(base_, "", longest.c_str(), &got), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(base_, too_long.c_str(), 0, REG_SZ, one, 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(get_bytes(base_, "", too_long.c_str(), &got), ERROR_FILE_NOT_FOUND);
}

struct QueryCase {
    const char* label;
    const char* name;
    bool pass_type;
    DWORD buffer_size;  // 0xFFFFFFFF: no buffer
    bool pass_size;
    bool pass_reserved;
    LONG status;
    DWORD size_after;
};

constexpr DWORD kNoBuffer = 0xFFFFFFFFu;

TEST_F(SemanticsTest, QueryValueContract) {
    // Alpha\Name is "Value" and its terminator: 6 bytes.
    HKEY alpha = 0;
    ASSERT_EQ(RegOpenKeyExA(base_, "Alpha", 0, KEY_READ, &alpha), ERROR_SUCCESS);
    const std::vector<QueryCase> cases = {
        {"size only", "Name", true, kNoBuffer, true, false, ERROR_SUCCESS, 6},
        {"exact buffer", "Name", true, 6, true, false, ERROR_SUCCESS, 6},
        {"larger buffer", "Name", true, 64, true, false, ERROR_SUCCESS, 6},
        {"buffer one short", "Name", true, 5, true, false, ERROR_MORE_DATA, 6},
        {"empty buffer", "Name", true, 0, true, false, ERROR_MORE_DATA, 6},
        {"neither buffer nor size: existence", "Name", false, kNoBuffer, false, false,
         ERROR_SUCCESS, 0},
        {"buffer without size", "Name", true, 64, false, false, ERROR_INVALID_PARAMETER, 0},
        {"reserved not null", "Name", true, 64, true, true, ERROR_INVALID_PARAMETER, 64},
        {"missing value", "Nope", true, 64, true, false, ERROR_FILE_NOT_FOUND, 64},
        {"missing value, existence", "Nope", false, kNoBuffer, false, false, ERROR_FILE_NOT_FOUND,
         0},
        {"name in other case", "NAME", true, 64, true, false, ERROR_SUCCESS, 6},
    };
    for (const QueryCase& c : cases) {
        BYTE buffer[64];
        std::memset(buffer, 'Z', sizeof buffer);
        DWORD size = c.buffer_size == kNoBuffer ? 0 : c.buffer_size;
        DWORD type = 99;
        DWORD reserved = 0;
        const LONG status = RegQueryValueExA(
            alpha, c.name, c.pass_reserved ? &reserved : nullptr, c.pass_type ? &type : nullptr,
            c.buffer_size == kNoBuffer ? nullptr : buffer, c.pass_size ? &size : nullptr);
        EXPECT_EQ(status, c.status) << c.label;
        if (c.pass_size) {
            EXPECT_EQ(size, c.size_after) << c.label;
        }
        if ((status == ERROR_SUCCESS || status == ERROR_MORE_DATA) && c.pass_type) {
            EXPECT_EQ(type, REG_SZ) << c.label;
        }
        if (status == ERROR_SUCCESS && c.buffer_size != kNoBuffer) {
            EXPECT_EQ(std::memcmp(buffer, "Value", 6), 0) << c.label;
        }
        if (status == ERROR_MORE_DATA) {
            EXPECT_EQ(buffer[0], 'Z') << c.label << ": a short buffer is left as it was";
        }
    }
    RegCloseKey(alpha);
}

TEST_F(SemanticsTest, SetValueArguments) {
    const BYTE data[] = {'x', 0};
    // Documented as reserved and zero; Wine ignores a non-zero value.
    EXPECT_EQ(RegSetValueExA(base_, "r", 1, REG_SZ, data, 2), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueExA(base_, "n", 0, REG_BINARY, nullptr, 4), ERROR_NOACCESS);
    EXPECT_EQ(RegSetValueExA(base_, "z", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
    std::string got = "unchanged";
    EXPECT_EQ(get_bytes(base_, "", "z", &got), ERROR_SUCCESS);
    EXPECT_EQ(got, "");
    EXPECT_EQ(get_bytes(base_, "", "r", &got), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(get_bytes(base_, "", "n", &got), ERROR_FILE_NOT_FOUND);
}

TEST_F(SemanticsTest, OpenAndCreateArguments) {
    HKEY key = 0x1234;
    // A null result pointer: documented as required (Wine writes through it and crashes).
    EXPECT_EQ(RegOpenKeyExA(base_, "Alpha", 0, KEY_READ, nullptr), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCreateKeyExA(base_, "NoResult", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, nullptr,
                              nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExA(base_, "NoResult", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCreateKeyExA(base_, "Res", 1, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    // Options: zero or REG_OPTION_OPEN_LINK when opening (Wine ignores the rest).
    EXPECT_EQ(RegOpenKeyExA(base_, "Alpha", 1, KEY_READ, &key), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyExA(base_, "Alpha", REG_OPTION_OPEN_LINK, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // Volatile keys are not kept by this service.
    EXPECT_EQ(RegCreateKeyExA(base_, "Vol", 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_INVALID_PARAMETER);
    // The disposition is optional, and a class is taken.
    char key_class[] = "QuorvelClass";
    EXPECT_EQ(
        RegCreateKeyExA(base_, "Classy", 0, key_class, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
}

struct AccessCase {
    const char* label;
    REGSAM access;
    LONG query;
    LONG set;
    LONG create_new;
};

TEST_F(SemanticsTest, HandleAccessRights) {
    const std::vector<AccessCase> cases = {
        // Creating below a read handle is allowed: the documentation checks key creation
        // against the key's security, not the handle's access (Wine agrees).
        {"KEY_READ", KEY_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"KEY_SET_VALUE", KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
        {"KEY_WRITE", KEY_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
        {"no rights", 0, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"GENERIC_READ", GENERIC_READ, ERROR_SUCCESS, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {"GENERIC_WRITE", GENERIC_WRITE, ERROR_ACCESS_DENIED, ERROR_SUCCESS, ERROR_SUCCESS},
        {"GENERIC_ALL", GENERIC_ALL, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
        {"MAXIMUM_ALLOWED", MAXIMUM_ALLOWED, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
        {"KEY_ALL_ACCESS", KEY_ALL_ACCESS, ERROR_SUCCESS, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    const BYTE data[] = {'n', 'e', 'w', 0};
    int n = 0;
    for (const AccessCase& c : cases) {
        HKEY key = 0;
        ASSERT_EQ(RegOpenKeyExA(base_, "Alpha", 0, c.access, &key), ERROR_SUCCESS) << c.label;
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, nullptr, &size), c.query)
            << c.label;
        EXPECT_EQ(RegSetValueExA(key, "Written", 0, REG_SZ, data, 4), c.set) << c.label;
        const std::string sub = "Sub" + std::to_string(n++);
        HKEY child = 0;
        EXPECT_EQ(
            RegCreateKeyExA(key, sub.c_str(), 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
            c.create_new)
            << c.label;
        RegCloseKey(child);
        RegCloseKey(key);
    }
}

struct RootCase {
    const char* label;
    HKEY root;
    const char* path;
    LONG create;
};

TEST_F(SemanticsTest, PredefinedRoots) {
    const std::string uid = std::to_string(getuid());
    const std::string users_path = uid + "\\Software\\ViaUsers";
    const std::vector<RootCase> cases = {
        {"below HKLM\\Software", HKEY_LOCAL_MACHINE, "Software\\QTest", ERROR_SUCCESS},
        {"existing HKLM child", HKEY_LOCAL_MACHINE, "SOFTWARE", ERROR_SUCCESS},
        // Documented: no key directly below HKLM or HKU (Wine creates them).
        {"new direct child of HKLM", HKEY_LOCAL_MACHINE, "QTestTop", ERROR_ACCESS_DENIED},
        {"new direct child of HKU", HKEY_USERS, "QTestTop", ERROR_ACCESS_DENIED},
        {"below HKU\\<uid>", HKEY_USERS, users_path.c_str(), ERROR_SUCCESS},
        {"direct child of HKCU", HKEY_CURRENT_USER, "QTestTop", ERROR_SUCCESS},
        {"direct child of HKCR", HKEY_CLASSES_ROOT, ".qtest", ERROR_SUCCESS},
    };
    for (const RootCase& c : cases) {
        HKEY key = 0;
        EXPECT_EQ(
            RegCreateKeyExA(c.root, c.path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            c.create)
            << c.label;
        RegCloseKey(key);
    }

    // HKCR is HKLM\Software\Classes.
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".qtest", "Content Type", "text/x-qtest"),
              ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Classes\\.qtest", "content type"),
              "text/x-qtest");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Classes\\.qtest", "Content Type"),
              "<status 2>");
    ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Classes", "", "classes default"),
              ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CLASSES_ROOT, "", ""), "classes default");

    // HKU\<uid> is HKCU, both ways.
    EXPECT_EQ(get_string(HKEY_USERS, (uid + "\\Software\\QTest\\Alpha").c_str(), "Name"), "Value");
    ASSERT_EQ(put_string(HKEY_USERS, users_path.c_str(), "v", "through HKU"), ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\ViaUsers", "v"), "through HKU");
    const std::string other_user = std::to_string(getuid() + 1) + "\\Software";
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_USERS, other_user.c_str(), 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);

    // HKU itself holds no values.
    const BYTE data[] = {'x', 0};
    EXPECT_EQ(RegSetValueExA(HKEY_USERS, "v", 0, REG_SZ, data, 2), ERROR_ACCESS_DENIED);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(HKEY_USERS, "v", nullptr, nullptr, nullptr, &size),
              ERROR_FILE_NOT_FOUND);

    // The machine and the user hive are two hives.
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\QTest\\Alpha", "Name"), "<status 2>");
}

TEST_F(SemanticsTest, DefaultUserIsAMachineHiveBelowUsers) {
    // HKU\.DEFAULT, in any case, is a hive of its own beside the machine hive.
    ASSERT_EQ(put_string(HKEY_USERS, ".DEFAULT\\Software\\QDefault", "v", "default"),
              ERROR_SUCCESS);
    EXPECT_EQ(get_string(HKEY_USERS, ".default\\software\\qdefault", "V"), "default");
    EXPECT_TRUE(file_exists(dir_.file("default.hive")));
    EXPECT_EQ(file_mode(dir_.file("default.hive")) & 0777, 0644u);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\QDefault", "v"), "<status 2>");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\QDefault", "v"), "<status 2>");
    // It is not removed, and nothing is made beside it.
    EXPECT_EQ(RegDeleteKeyA(HKEY_USERS, ".DEFAULT"), ERROR_ACCESS_DENIED);
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, ".DEFAULT", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(get_string(key, "Software\\QDefault", "v"), "default");
    RegCloseKey(key);
    if (geteuid() != 0) GTEST_SKIP() << "reading as another user needs root";
    // Another user reads it and cannot change it.
    reset_service();
    EXPECT_EQ(run_in_child([]() -> std::string {
                  if (setgid(65534) != 0 || setuid(65534) != 0) return "cannot become nobody";
                  std::string errors;
                  if (get_string(HKEY_USERS, ".DEFAULT\\Software\\QDefault", "v") != "default") {
                      errors += "not read; ";
                  }
                  if (put_string(HKEY_USERS, ".DEFAULT\\Software\\QDefault", "v", "mine") !=
                      ERROR_ACCESS_DENIED) {
                      errors += "written; ";
                  }
                  return errors;
              }),
              "");
    EXPECT_EQ(get_string(HKEY_USERS, ".DEFAULT\\Software\\QDefault", "v"), "default");
}

}  // namespace
}  // namespace quorvel::service::testing
