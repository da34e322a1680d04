// Key and value names compare as the platform compares them: both upper-cased character by
// character with the simple Unicode mapping, then compared as they are. A letter whose upper
// case is another letter's (dotless i, final sigma, the micro sign) keeps its own, as under
// Wine: the documentation says only "upper case". The differential suite puts the same rows
// to Wine, which answers every one alike.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "key_path.h"
#include "platform/native/registry_key.h"
#include "quorvel_registry.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

struct NameCase {
    const char* label;
    const char* stored;
    const char* asked;
    bool same;
};

const std::vector<NameCase> kNameCases = {
    {"e acute, E acute", "n\xC3\xA9", "n\xC3\x89", true},
    {"y diaeresis, Y diaeresis", "\xC3\xBF", "\xC5\xB8", true},
    {"sharp s has no simple upper case: not SS",
     "Stra\xC3\x9F"
     "e",
     "STRASSE", false},
    {"sharp s is not capital sharp s", "\xC3\x9F", "\xE1\xBA\x9E", false},
    {"sigma, capital sigma", "\xCF\x83", "\xCE\xA3", true},
    {"final sigma is not capital sigma", "\xCF\x82", "\xCE\xA3", false},
    {"Cyrillic de, De", "\xD0\xB4", "\xD0\x94", true},
    {"Cyrillic io, Io", "\xD1\x91", "\xD0\x81", true},
    {"Kelvin sign is not k", "\xE2\x84\xAA", "k", false},
    {"Kelvin sign is not K", "\xE2\x84\xAA", "K", false},
    {"dotless i is not I", "\xC4\xB1", "I", false},
    {"dotless i is not i", "\xC4\xB1", "i", false},
    {"dotted capital I is not i", "\xC4\xB0", "i", false},
    {"dotted capital I is not I", "\xC4\xB0", "I", false},
    {"micro sign is not capital mu", "\xC2\xB5", "\xCE\x9C", false},
    {"long s is not S", "\xC5\xBF", "S", false},
    {"beyond the BMP: Deseret letters stay apart", "\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},
    {"ASCII", "MixedName", "mIXEDnAME", true},
    // ASCII after a character of two, three or four bytes is a character of its own.
    {"e acute then 1 is not e acute then q",
     "\xC3\xA9"
     "1",
     "\xC3\xA9q", false},
    {"ASCII letters after e acute fold",
     "\xC3\xA9"
     "aB",
     "\xC3\x89"
     "Ab",
     true},
    {"ASCII letters after the euro sign fold",
     "\xE2\x82\xAC"
     "ab",
     "\xE2\x82\xAC"
     "AB",
     true},
    {"ASCII after the euro sign stays apart",
     "\xE2\x82\xAC"
     "1",
     "\xE2\x82\xAC"
     "q",
     false},
    {"ASCII letters after a four-byte character fold",
     "\xF0\x9F\x98\x80"
     "z",
     "\xF0\x9F\x98\x80"
     "Z",
     true},
    {"not UTF-8: only ASCII letters fold", "a\xE9", "A\xE9", true},
    {"not UTF-8: bytes past ASCII stay apart", "\xE9", "\xC9", false},
};

class NamesTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(base_key_.create(HKEY_CURRENT_USER, "Software\\QNames"), ERROR_SUCCESS);
        base_ = base_key_.get();
    }
    void TearDown() override {
        base_key_.close();
        RegistryTest::TearDown();
    }
    // A key of its own for each case.
    native::RegistryKey fresh_key(std::size_t index) {
        native::RegistryKey key;
        EXPECT_EQ(key.create(base_, "case" + std::to_string(index)), ERROR_SUCCESS);
        return key;
    }
    native::RegistryKey base_key_;
    HKEY base_ = 0;  // base_key_'s, for the calls under test
};

DWORD count_values(HKEY key) {
    DWORD index = 0;
    for (;; ++index) {
        char name[64];
        DWORD length = sizeof name;
        if (RegEnumValueA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) {
            return index;
        }
    }
}

TEST_F(NamesTest, ValueNamesCompareUpperCased) {
    const BYTE one[] = {'1', 0};
    const BYTE two[] = {'2', 0};
    for (std::size_t i = 0; i < kNameCases.size(); ++i) {
        const NameCase& c = kNameCases[i];
        const native::RegistryKey case_key = fresh_key(i);
        const HKEY key = case_key.get();
        ASSERT_EQ(RegSetValueExA(key, c.stored, 0, REG_SZ, one, 2), ERROR_SUCCESS) << c.label;
        DWORD size = 0;
        EXPECT_EQ(RegQueryValueExA(key, c.asked, nullptr, nullptr, nullptr, &size),
                  c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND)
            << c.label;
        // Storing under the other spelling replaces the value, or makes a second one.
        ASSERT_EQ(RegSetValueExA(key, c.asked, 0, REG_SZ, two, 2), ERROR_SUCCESS) << c.label;
        EXPECT_EQ(count_values(key), c.same ? 1u : 2u) << c.label;
        std::string got;
        EXPECT_EQ(get_bytes(key, "", c.stored, &got), ERROR_SUCCESS) << c.label;
        EXPECT_EQ(got, std::string(c.same ? "2" : "1", 2)) << c.label;
        // The first spelling is kept when a value is replaced.
        char name[64];
        DWORD length = sizeof name;
        ASSERT_EQ(RegEnumValueA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        if (c.same) {
            EXPECT_EQ(std::string(name), c.stored) << c.label;
        }
        EXPECT_EQ(RegDeleteValueA(key, c.asked), ERROR_SUCCESS) << c.label;
        EXPECT_EQ(count_values(key), c.same ? 0u : 1u) << c.label;
    }
}

TEST_F(NamesTest, KeyNamesCompareUpperCased) {
    for (std::size_t i = 0; i < kNameCases.size(); ++i) {
        const NameCase& c = kNameCases[i];
        const native::RegistryKey case_key = fresh_key(i);
        const HKEY parent = case_key.get();
        HKEY key = 0;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyExA(parent, c.stored, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  &disposition),
                  ERROR_SUCCESS)
            << c.label;
        RegCloseKey(key);
        EXPECT_EQ(RegOpenKeyExA(parent, c.asked, 0, KEY_READ, &key),
                  c.same ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND)
            << c.label;
        RegCloseKey(key);
        ASSERT_EQ(RegCreateKeyExA(parent, c.asked, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                  &disposition),
                  ERROR_SUCCESS)
            << c.label;
        EXPECT_EQ(disposition, c.same ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY) << c.label;
        RegCloseKey(key);
        EXPECT_EQ(RegDeleteKeyA(parent, c.asked), ERROR_SUCCESS) << c.label;
        EXPECT_EQ(RegOpenKeyExA(parent, c.stored, 0, KEY_READ, &key),
                  c.same ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS)
            << c.label;
        RegCloseKey(key);
    }
}

TEST_F(NamesTest, ListingsComeInTheOrderOfUpperCasedNames) {
    // Upper-cased, "b" and "a" sort before "_" (0x5F); "é" (É, U+00C9) after them all.
    const BYTE data[] = {'x', 0};
    for (const char* name : {"\xC3\xA9", "_", "b", "A"}) {
        ASSERT_EQ(RegSetValueExA(base_, name, 0, REG_SZ, data, 2), ERROR_SUCCESS);
        ASSERT_EQ(native::RegistryKey().create(base_, name), ERROR_SUCCESS);
    }
    std::string values;
    std::string keys;
    for (DWORD index = 0; index < 4; ++index) {
        char name[16];
        DWORD length = sizeof name;
        ASSERT_EQ(RegEnumValueA(base_, index, name, &length, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        values += std::string(name) + " ";
        length = sizeof name;
        ASSERT_EQ(RegEnumKeyExA(base_, index, name, &length, nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        keys += std::string(name) + " ";
    }
    EXPECT_EQ(values, "A b _ \xC3\xA9 ");
    EXPECT_EQ(keys, "A b _ \xC3\xA9 ");
}

// The name copied to a buffer of its own size: a fold that reads past its end reads what the
// buffer's neighbour holds (AddressSanitizer reports it), not a terminating zero.
std::string folded_alone(const std::string& name) {
    const std::unique_ptr<char[]> alone(new char[name.size()]);
    std::memcpy(alone.get(), name.data(), name.size());
    return folded(std::string_view(alone.get(), name.size()));
}

TEST(NameFoldingTest, ASCIIAfterOtherCharactersFoldsAsItself) {
    const struct {
        const char* label;
        std::string name;
        std::string fold;
    } kCases[] = {
        {"ending in ASCII after e acute", "\xC3\xA9z", "\xC3\x89Z"},
        {"ASCII letters and digits after e acute",
         "\xC3\xA9"
         "aB1q",
         "\xC3\x89"
         "AB1Q"},
        {"ASCII between two-byte characters", "\xC3\xA9x\xC3\xBF", "\xC3\x89X\xC5\xB8"},
        {"ASCII after a three-byte character",
         "\xE2\x82\xAC"
         "ab",
         "\xE2\x82\xAC"
         "AB"},
        {"ASCII after a four-byte character",
         "\xF0\x9F\x98\x80"
         "a1",
         "\xF0\x9F\x98\x80"
         "A1"},
        {"a separator after e acute", "\xC3\xA9\\b", "\xC3\x89\\B"},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(folded_alone(c.name), c.fold) << c.label;
        std::string one_by_one;
        append_folded_one_by_one(one_by_one, c.name);
        EXPECT_EQ(one_by_one, c.fold) << c.label;
    }
}

// A key made by one call is the parent a later path names: its fold is its own, whatever
// follows it in the path.
TEST_F(NamesTest, AKeyEndingInASCIIAfterOtherCharactersIsFoundAsAParent) {
    ASSERT_EQ(native::RegistryKey().create(base_, "T\\\xC3\xA9z"), ERROR_SUCCESS);
    ASSERT_EQ(native::RegistryKey().create(base_, "T\\\xC3\xA9z\\Child"), ERROR_SUCCESS);
    native::RegistryKey t;
    ASSERT_EQ(t.open(base_, "T"), ERROR_SUCCESS);
    std::string names;
    char name[64];
    DWORD length = sizeof name;
    for (DWORD index = 0; RegEnumKeyExA(t.get(), index, name, &length, nullptr, nullptr, nullptr,
                                        nullptr) == ERROR_SUCCESS;
         ++index, length = sizeof name) {
        names += std::string(name) + ";";
    }
    EXPECT_EQ(names, "\xC3\xA9z;");
    native::RegistryKey child;
    EXPECT_EQ(child.open(base_, "t\\\xC3\x89Z\\child"), ERROR_SUCCESS);
}

TEST(NameFoldingTest, FoldedNamesAreTheUpperCasedNames) {
    EXPECT_EQ(folded("Software\\Caf\xC3\xA9"), "SOFTWARE\\CAF\xC3\x89");
    // Longer in UTF-8 than the name.
    EXPECT_EQ(folded("\xC9\x90"), "\xE2\xB1\xAF");  // turned a, U+0250 -> U+2C6F
    // Truncated and overlong sequences: bytes, never read past the end.
    EXPECT_EQ(folded("a\xC3"), "A\xC3");
    EXPECT_EQ(folded("\xC0\xA1z"), "\xC0\xA1Z");
    EXPECT_EQ(folded(std::string("\xE2\x84", 2)), "\xE2\x84");
}

}  // namespace
}  // namespace quorvel::service::testing
