// RegEnumKeyExA and RegEnumValueA: the order, the buffer rules, the rights they need, and the
// predefined keys. Expected answers are Wine 8's where it follows the platform's documentation;
// the cases where the service follows the documentation instead say so.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// HKCU\Software\QList with subkeys given in an order of their own, one with a class, and
// values of two types, the default value among them.
class EnumerateTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\QList", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key_, nullptr),
                  ERROR_SUCCESS);
        for (const char* name : {"b", "With_Class", "A", "c_x", "C["}) {
            char key_class[] = "MyClass";
            HKEY sub = 0;
            ASSERT_EQ(RegCreateKeyExA(key_, name, 0,
                                      std::strcmp(name, "With_Class") == 0 ? key_class : nullptr, 0,
                                      KEY_ALL_ACCESS, nullptr, &sub, nullptr),
                      ERROR_SUCCESS);
            RegCloseKey(sub);
        }
        ASSERT_EQ(put_string(key_, nullptr, "b", "bee"), ERROR_SUCCESS);
        ASSERT_EQ(put_string(key_, nullptr, "", "default"), ERROR_SUCCESS);
        const DWORD number = 42;
        ASSERT_EQ(RegSetValueExA(key_, "Num", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                 sizeof number),
                  ERROR_SUCCESS);
        ASSERT_EQ(put_string(key_, nullptr, "A", "ay"), ERROR_SUCCESS);
    }
    void TearDown() override {
        RegCloseKey(key_);
        RegistryTest::TearDown();
    }

    std::vector<std::string> subkeys(HKEY key) {
        std::vector<std::string> names;
        for (DWORD index = 0;; ++index) {
            char name[300];
            DWORD length = sizeof name;
            const LONG status =
                RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
            if (status != ERROR_SUCCESS) {
                EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
                return names;
            }
            EXPECT_EQ(length, std::strlen(name));
            names.emplace_back(name);
        }
    }

    HKEY key_ = 0;
};

TEST_F(EnumerateTest, SubkeysComeByFoldedNameWithTheirOwnSpelling) {
    // Wine's order: names compared as lower case, so '[' and '_' come before letters.
    EXPECT_EQ(subkeys(key_), (std::vector<std::string>{"A", "b", "C[", "c_x", "With_Class"}));
    char name[16];
    for (const DWORD index : {5u, 6u, 1000u, 0xFFFFFFFFu}) {
        DWORD length = sizeof name;
        EXPECT_EQ(RegEnumKeyExA(key_, index, name, &length, nullptr, nullptr, nullptr, nullptr),
                  ERROR_NO_MORE_ITEMS)
            << index;
        EXPECT_EQ(length, sizeof name) << "the size is left as it was";
    }
    // A key made or removed since is seen by the next call.
    ASSERT_EQ(RegDeleteKeyA(key_, "b"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(key_, "Aa", "v", "x"), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(key_), (std::vector<std::string>{"A", "Aa", "C[", "c_x", "With_Class"}));
}

struct NameBufferCase {
    const char* label;
    DWORD size;  // for "c_x", three characters
    LONG status;
};

TEST_F(EnumerateTest, SubkeyNameBufferMustHoldTheTerminator) {
    const std::vector<NameBufferCase> cases = {
        {"room to spare", 10, ERROR_SUCCESS},
        {"name and terminator exactly", 4, ERROR_SUCCESS},
        {"no room for the terminator", 3, ERROR_MORE_DATA},
        {"one character", 1, ERROR_MORE_DATA},
        {"empty", 0, ERROR_MORE_DATA},
    };
    for (const NameBufferCase& c : cases) {
        char name[16];
        std::memset(name, 'Z', sizeof name);
        DWORD length = c.size;
        EXPECT_EQ(RegEnumKeyExA(key_, 3, name, &length, nullptr, nullptr, nullptr, nullptr),
                  c.status)
            << c.label;
        if (c.status == ERROR_SUCCESS) {
            EXPECT_STREQ(name, "c_x") << c.label;
            EXPECT_EQ(length, 3u) << c.label << ": characters without the terminator";
        } else {
            EXPECT_EQ(name[0], 'Z') << c.label << ": nothing copied";
            EXPECT_EQ(length, c.size) << c.label << ": the size is left as it was (Wine)";
        }
    }
}

struct ClassCase {
    const char* label;
    DWORD index;
    bool class_buffer;
    bool class_size;
    DWORD class_capacity;
    LONG status;
    const char* key_class;  // on success with a buffer
    DWORD class_length;     // what the size says afterwards
};

TEST_F(EnumerateTest, SubkeyClassFollowsTheSameRules) {
    const std::vector<ClassCase> cases = {
        {"class of a key that has one", 4, true, true, 16, ERROR_SUCCESS, "MyClass", 7},
        {"key without a class", 0, true, true, 16, ERROR_SUCCESS, "", 0},
        {"class buffer exactly", 4, true, true, 8, ERROR_SUCCESS, "MyClass", 7},
        {"class buffer too small: nothing copied", 4, true, true, 7, ERROR_MORE_DATA, nullptr, 7},
        {"size without a buffer: the class's length (Wine)", 4, false, true, 0, ERROR_SUCCESS,
         nullptr, 7},
        {"buffer without a size (documented; Wine ignores the buffer)", 4, true, false, 0,
         ERROR_INVALID_PARAMETER, nullptr, 0},
    };
    for (const ClassCase& c : cases) {
        char name[32] = "untouched";
        DWORD length = sizeof name;
        char key_class[16] = "untouched";
        DWORD class_length = c.class_capacity;
        EXPECT_EQ(RegEnumKeyExA(key_, c.index, name, &length, nullptr,
                                c.class_buffer ? key_class : nullptr,
                                c.class_size ? &class_length : nullptr, nullptr),
                  c.status)
            << c.label;
        if (c.class_size) {
            EXPECT_EQ(class_length, c.class_length) << c.label;
        }
        if (c.status != ERROR_SUCCESS) {
            EXPECT_STREQ(name, "untouched") << c.label;
        } else if (c.class_buffer) {
            EXPECT_STREQ(key_class, c.key_class) << c.label;
        }
    }
}

TEST_F(EnumerateTest, ValuesComeByFoldedNameWithTypeAndData) {
    struct Expected {
        std::string name;
        DWORD type;
        std::string data;
    };
    const std::string number("\x2a\0\0\0", 4);
    const std::vector<Expected> expected = {{"", REG_SZ, std::string("default", 8)},
                                            {"A", REG_SZ, std::string("ay", 3)},
                                            {"b", REG_SZ, std::string("bee", 4)},
                                            {"Num", REG_DWORD, number}};
    DWORD index = 0;
    for (;; ++index) {
        char name[32];
        DWORD length = sizeof name;
        BYTE data[32];
        DWORD size = sizeof data;
        DWORD type = 99;
        const LONG status = RegEnumValueA(key_, index, name, &length, nullptr, &type, data, &size);
        if (status == ERROR_NO_MORE_ITEMS) break;
        ASSERT_EQ(status, ERROR_SUCCESS);
        ASSERT_LT(index, expected.size());
        EXPECT_EQ(name, expected[index].name);
        EXPECT_EQ(length, expected[index].name.size());
        EXPECT_EQ(type, expected[index].type);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), expected[index].data);
    }
    EXPECT_EQ(index, expected.size());
}

struct ValueBufferCase {
    const char* label;
    DWORD index;
    DWORD name_capacity;
    bool data_buffer;
    bool data_size;
    DWORD data_capacity;
    LONG status;
    DWORD size_after;  // what the data size says afterwards
    bool name_copied;
    bool data_copied;
};

TEST_F(EnumerateTest, ValueBuffersFollowRegQueryValueRules) {
    // Index 2 is "b" = "bee": a name of one character, four bytes of data.
    const std::vector<ValueBufferCase> cases = {
        {"both fit", 2, 2, true, true, 4, ERROR_SUCCESS, 4, true, true},
        {"no data buffer: its size alone", 2, 2, false, true, 0, ERROR_SUCCESS, 4, true, false},
        {"neither data nor size", 2, 2, false, false, 0, ERROR_SUCCESS, 0, true, false},
        {"data buffer too small: the size needed, nothing copied", 2, 2, true, true, 3,
         ERROR_MORE_DATA, 4, false, false},
        {"name buffer too small: the data size all the same (Wine); no data copied (Wine copies"
         " it)",
         2, 1, true, true, 16, ERROR_MORE_DATA, 4, false, false},
        {"data buffer without a size", 2, 2, true, false, 0, ERROR_INVALID_PARAMETER, 0, false,
         false},
        {"the default value's empty name needs room for its terminator", 0, 0, false, true, 0,
         ERROR_MORE_DATA, 8, false, false},
        {"the default value's empty name in one character", 0, 1, false, true, 0, ERROR_SUCCESS, 8,
         true, false},
    };
    for (const ValueBufferCase& c : cases) {
        char name[8];
        std::memset(name, 'Z', sizeof name);
        DWORD length = c.name_capacity;
        BYTE data[16];
        std::memset(data, 'Q', sizeof data);
        DWORD size = c.data_capacity;
        DWORD type = 99;
        EXPECT_EQ(RegEnumValueA(key_, c.index, name, &length, nullptr, &type,
                                c.data_buffer ? data : nullptr, c.data_size ? &size : nullptr),
                  c.status)
            << c.label;
        if (c.status == ERROR_INVALID_PARAMETER) continue;
        EXPECT_EQ(type, REG_SZ) << c.label;
        if (c.data_size) {
            EXPECT_EQ(size, c.size_after) << c.label;
        }
        EXPECT_EQ(name[0] != 'Z', c.name_copied) << c.label;
        EXPECT_EQ(length, c.name_copied ? std::strlen(name) : c.name_capacity) << c.label;
        EXPECT_EQ(data[0] != 'Q', c.data_copied) << c.label;
    }
}

TEST_F(EnumerateTest, ArgumentsTheDocumentationRequires) {
    char name[16];
    DWORD length = sizeof name;
    DWORD reserved = 0;
    // Wine agrees on the reserved arguments; on a null name or size it writes through the
    // pointer and crashes, where the service refuses the call.
    EXPECT_EQ(RegEnumKeyExA(key_, 0, name, &length, &reserved, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumKeyExA(key_, 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumKeyExA(key_, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumValueA(key_, 0, name, &length, &reserved, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumValueA(key_, 0, nullptr, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumValueA(key_, 0, name, nullptr, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegEnumKeyExA(0x1234, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegEnumValueA(0x1234, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_HANDLE);
}

struct RightsCase {
    REGSAM access;
    LONG subkeys;
    LONG values;
};

TEST_F(EnumerateTest, ListingNeedsTheRightForWhatIsListed) {
    const std::vector<RightsCase> cases = {
        {KEY_ENUMERATE_SUB_KEYS, ERROR_SUCCESS, ERROR_ACCESS_DENIED},
        {KEY_QUERY_VALUE, ERROR_ACCESS_DENIED, ERROR_SUCCESS},
        {KEY_SET_VALUE, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {KEY_READ, ERROR_SUCCESS, ERROR_SUCCESS},
    };
    for (const RightsCase& c : cases) {
        HKEY key = 0;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QList", 0, c.access, &key),
                  ERROR_SUCCESS);
        char name[16];
        DWORD length = sizeof name;
        EXPECT_EQ(RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
                  c.subkeys)
            << std::hex << c.access;
        length = sizeof name;
        EXPECT_EQ(RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
                  c.values)
            << std::hex << c.access;
        RegCloseKey(key);
    }
}

TEST_F(EnumerateTest, PredefinedKeysListWhatTheyHold) {
    EXPECT_EQ(subkeys(HKEY_USERS),
              (std::vector<std::string>{".DEFAULT", std::to_string(getuid())}));
    EXPECT_EQ(subkeys(HKEY_LOCAL_MACHINE), (std::vector<std::string>{"Software", "System"}));
    ASSERT_EQ(put_string(HKEY_CLASSES_ROOT, ".quorvel", "", "file"), ERROR_SUCCESS);
    EXPECT_EQ(subkeys(HKEY_CLASSES_ROOT), std::vector<std::string>{".quorvel"});
    char name[16];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumValueA(HKEY_USERS, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
              ERROR_NO_MORE_ITEMS);
    // HKU\<uid> is HKCU: it lists HKCU's keys.
    HKEY user = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, std::to_string(getuid()).c_str(), 0, KEY_READ, &user),
              ERROR_SUCCESS);
    EXPECT_EQ(subkeys(user), subkeys(HKEY_CURRENT_USER));
    RegCloseKey(user);
}

std::int64_t written(HKEY parent, DWORD index) {
    char name[64];
    DWORD length = sizeof name;
    FILETIME time{};
    EXPECT_EQ(RegEnumKeyExA(parent, index, name, &length, nullptr, nullptr, nullptr, &time),
              ERROR_SUCCESS);
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) |
                                     time.dwLowDateTime);
}

TEST_F(EnumerateTest, LastWriteTimeMovesWithEveryChangeToTheKey) {
    native::RegistryKey watched;
    ASSERT_EQ(watched.create(HKEY_CURRENT_USER, "Software\\QTime\\Watched"), ERROR_SUCCESS);
    const HKEY key = watched.get();
    native::RegistryKey watched_parent;
    ASSERT_EQ(watched_parent.open(HKEY_CURRENT_USER, "Software\\QTime"), ERROR_SUCCESS);
    const HKEY parent = watched_parent.get();
    // FILETIME: 100-nanosecond intervals since 1601; 1970 is 116444736000000000.
    const auto now = 116444736000000000 + std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                                  .count() *
                                              10;
    std::int64_t last = written(parent, 0);
    EXPECT_LT(std::abs(now - last), 100000000) << "a new key's time is now, within ten seconds";

    const BYTE one[] = {'1', 0};
    const BYTE two[] = {'2', 0};
    struct Step {
        const char* label;
        std::function<void()> change;
        bool moves;
    };
    const std::vector<Step> steps = {
        {"a value stored", [&] { RegSetValueExA(key, "v", 0, REG_SZ, one, 2); }, true},
        {"the same value stored again (Wine moves the time)",
         [&] { RegSetValueExA(key, "v", 0, REG_SZ, one, 2); }, false},
        {"the value changed", [&] { RegSetValueExA(key, "v", 0, REG_SZ, two, 2); }, true},
        {"a subkey made", [&] { put_string(key, "Sub", "x", "y"); }, true},
        {"a subkey removed", [&] { RegDeleteKeyA(key, "Sub"); }, true},
        {"the value deleted", [&] { RegDeleteValueA(key, "v"); }, true},
    };
    for (const Step& step : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        step.change();
        const std::int64_t time = written(parent, 0);
        if (step.moves) {
            EXPECT_GT(time, last) << step.label;
        } else {
            EXPECT_EQ(time, last) << step.label;
        }
        last = time;
    }
}

}  // namespace
}  // namespace quorvel::service::testing
