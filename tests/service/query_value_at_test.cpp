// QuorvelRegQueryValueAt answers as RegOpenKeyExA (KEY_QUERY_VALUE), RegQueryValueExA and
// RegCloseKey would, case by case, and leaves no handle behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

// Runs the same read by two routes and compares the status, type, size and buffer that come back.
// by_sequence, the reference, opens, queries and closes, while by_path makes the single call; both
// go through answer_of, which prepares their output arguments identically and records the result
// in an Answer. The fixture stores the values first, and the tests repeat the comparison over
// parents, paths, names and buffer sizes. Agreement alone would also hold if both routes failed
// alike, so a few results are checked against fixed codes too.
struct Answer {
    LONG status = -1;
    DWORD type = 0xFFFFFFFFu;
    DWORD size = 0;
    std::string bytes;  // what the buffer holds afterwards
};

// How much room a read offers: none (a size query), too little, or plenty.
enum class Room { kNone, kThree, kPlenty };

// Compares the whole buffer, not just the first size bytes, so a stray write past the value makes
// two answers differ.
bool operator==(const Answer& a, const Answer& b) {
    return a.status == b.status && a.type == b.type && a.size == b.size && a.bytes == b.bytes;
}

// Prints the length of the buffer, 3 or 8192 here, instead of its contents, so that a failed
// comparison stays readable.
std::ostream& operator<<(std::ostream& out, const Answer& a) {
    return out << "{status " << a.status << ", type " << a.type << ", size " << a.size << ", "
               << a.bytes.size() << " bytes}";
}

// The 'x' fill and the type 0xFFFFFFFF show through wherever the read wrote nothing, so outputs
// left alone are compared too. For kNone the read gets a null pointer and size 0, and bytes comes
// back as the untouched "xxx".
template <typename Read>
Answer answer_of(Room room, Read read) {
    Answer answer;
    std::vector<BYTE> buffer(room == Room::kPlenty ? 8192 : 3, 'x');
    answer.size = room == Room::kNone ? 0 : static_cast<DWORD>(buffer.size());
    answer.status = read(&answer.type, room == Room::kNone ? nullptr : buffer.data(), &answer.size);
    answer.bytes.assign(buffer.begin(), buffer.end());
    return answer;
}

Answer by_sequence(HKEY parent, const char* path, const char* name, Room room) {
    return answer_of(room, [&](DWORD* type, BYTE* data, DWORD* size) {
        HKEY key = 0;
        const LONG opened = RegOpenKeyExA(parent, path, 0, KEY_QUERY_VALUE, &key);
        // A failed open leaves type, size and buffer as answer_of set them, so the single call
        // must leave them untouched as well to compare equal.
        if (opened != ERROR_SUCCESS) return opened;
        const LONG status = RegQueryValueExA(key, name, nullptr, type, data, size);
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        return status;
    });
}

Answer by_path(HKEY parent, const char* path, const char* name, Room room) {
    return answer_of(room, [&](DWORD* type, BYTE* data, DWORD* size) {
        return QuorvelRegQueryValueAt(parent, path, name, type, data, size);
    });
}

class QueryValueAtTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "Name", "Value"), 0);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "", "default"), 0);
        // Larger than the three-byte buffer by far, yet within the 8192 bytes of kPlenty, so the
        // same value is read both cut off and whole.
        ASSERT_EQ(
            put_string(HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "Big", std::string(5000, 'b')),
            0);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\QAt\\Alpha\\Empty", "e", ""), 0);
        // The key .both exists in both hives with different values: asking for m through
        // HKEY_CLASSES_ROOT shows whether the user's key hides the machine's or the two are
        // merged.
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Classes\\.both", "", "user"), 0);
        ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Classes\\.both", "m", "machine"), 0);
        ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Classes\\.machine", "", "machine"), 0);
        ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\QAt", "Root", "machine"), 0);
        ASSERT_EQ(put_string(HKEY_USERS, ".DEFAULT\\Software\\QAt", "d", "default user"), 0);
    }
};

TEST_F(QueryValueAtTest, AnswersAsOpenQueryAndCloseWould) {
    const std::string users_own = "Software\\QAt\\Alpha";
    // For user id 1000 this gives "1000\Software\QAt\Alpha", the key the fixture wrote through
    // HKEY_CURRENT_USER. The cases hold bare pointers into this string and too_long, so both must
    // outlive the loop.
    const std::string below_users = std::to_string(geteuid()) + "\\" + users_own;
    const std::string too_long(256, 'k');
    const struct {
        const char* label;
        HKEY parent;
        const char* path;
        const char* name;
    } cases[] = {
        {"a value", HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "Name"},
        {"names and path without case", HKEY_CURRENT_USER, "software\\qat\\ALPHA", "nAmE"},
        {"the default value, by empty name", HKEY_CURRENT_USER, "Software\\QAt\\Alpha", ""},
        {"the default value, by null name", HKEY_CURRENT_USER, "Software\\QAt\\Alpha", nullptr},
        {"a large value", HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "Big"},
        {"an empty string", HKEY_CURRENT_USER, "Software\\QAt\\Alpha\\Empty", "e"},
        {"a missing value", HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "None"},
        {"a missing key", HKEY_CURRENT_USER, "Software\\QAt\\Nowhere", "Name"},
        {"a leading backslash", HKEY_CURRENT_USER, "\\Software\\QAt\\Alpha", "Name"},
        {"doubled and trailing backslashes", HKEY_CURRENT_USER, "Software\\\\QAt\\Alpha\\", "Name"},
        {"a name too long for a key", HKEY_CURRENT_USER, too_long.c_str(), "x"},
        {"the root itself, empty path", HKEY_CURRENT_USER, "", "x"},
        {"the root itself, null path", HKEY_LOCAL_MACHINE, nullptr, "x"},
        {"the machine's hive", HKEY_LOCAL_MACHINE, "Software\\QAt", "Root"},
        {"the classes view, the user's key", HKEY_CLASSES_ROOT, ".both", ""},
        {"the classes view, hidden by the user's", HKEY_CLASSES_ROOT, ".both", "m"},
        {"the classes view, the machine's key", HKEY_CLASSES_ROOT, ".MACHINE", ""},
        {"the classes view, no such key", HKEY_CLASSES_ROOT, ".none", ""},
        {"the classes root itself", HKEY_CLASSES_ROOT, "", ""},
        {"HKEY_USERS itself", HKEY_USERS, "", ""},
        {"HKEY_USERS, the user's own hive", HKEY_USERS, below_users.c_str(), "Name"},
        {"HKEY_USERS, .DEFAULT", HKEY_USERS, ".default\\Software\\QAt", "d"},
        {"HKEY_USERS, another user", HKEY_USERS, "99999\\Software", "x"},
        {"not a handle", 0x1234u, "Software", "x"},
        {"a zero handle", 0u, "Software", "x"},
    };
    for (const auto& c : cases) {
        // "Value" takes 6 bytes with its terminator, so that one case covers a size query, a
        // buffer 3 bytes short and one with room to spare.
        for (Room room : {Room::kNone, Room::kThree, Room::kPlenty}) {
            EXPECT_EQ(by_path(c.parent, c.path, c.name, room),
                      by_sequence(c.parent, c.path, c.name, room))
                << c.label << ", room " << static_cast<int>(room);
        }
    }
}

TEST_F(QueryValueAtTest, AnswersBelowAnOpenHandleAsOpeningBelowItWould) {
    HKEY alpha = 0;
    // Opened with KEY_SET_VALUE alone, so a single call that checked the parent handle's rights,
    // and not those of a fresh open, would be refused here.
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QAt\\Alpha", 0, KEY_SET_VALUE, &alpha),
              ERROR_SUCCESS);
    HKEY classes = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, ".both", 0, KEY_READ, &classes), ERROR_SUCCESS);
    const struct {
        const char* label;
        HKEY parent;
        const char* path;
        const char* name;
    } cases[] = {
        // The handle itself may not query; a key opened from it for querying may.
        {"the handle's own key, opened again", alpha, "", "Name"},
        {"a key below the handle", alpha, "Empty", "e"},
        {"a missing key below the handle", alpha, "None", "e"},
        {"below a key of the classes view", classes, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(by_path(c.parent, c.path, c.name, Room::kPlenty),
                  by_sequence(c.parent, c.path, c.name, Room::kPlenty))
            << c.label;
    }
    // Pins the outcome itself, since the comparison above would also pass if both routes were
    // denied access.
    EXPECT_EQ(by_path(alpha, "", "Name", Room::kPlenty).status, ERROR_SUCCESS);

    // A handle to a key removed since it was opened.
    HKEY doomed = 0;
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\QAt\\Doomed", "v", "x"), 0);
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\QAt\\Doomed", 0, KEY_READ, &doomed), 0);
    // The delete must come after the open, so that doomed is still a valid handle whose key is
    // gone, which is a different error from a missing key or a bad handle.
    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\QAt\\Doomed"), ERROR_SUCCESS);
    EXPECT_EQ(by_path(doomed, "", "v", Room::kPlenty).status, ERROR_KEY_DELETED);
    EXPECT_EQ(by_path(doomed, "", "v", Room::kPlenty), by_sequence(doomed, "", "v", Room::kPlenty));

    // Closing succeeds for doomed as well: removing a key does not release the handles open on it.
    for (HKEY key : {alpha, classes, doomed}) EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(QueryValueAtTest, ChecksItsArgumentsAndLeavesNoHandleBehind) {
    BYTE data[4] = {};
    // A buffer without a size pointer is refused, as its length is unknown; the null type is
    // allowed, as the next call shows.
    EXPECT_EQ(QuorvelRegQueryValueAt(HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "Name", nullptr,
                                     data, nullptr),
              ERROR_INVALID_PARAMETER);
    DWORD size = 4;
    // With no buffer the incoming size of 4 is ignored: the call succeeds although the value needs
    // 6 bytes, and replaces 4 with 6.
    EXPECT_EQ(QuorvelRegQueryValueAt(HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "Name", nullptr,
                                     nullptr, &size),
              ERROR_SUCCESS);
    EXPECT_EQ(size, 6u) << "the size alone, as with no buffer";

    // Handles are numbered in turn: a handle made by the calls between two opens would show.
    HKEY before = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &before), 0);
    for (int i = 0; i < 100; ++i) {
        // Must be reset each time, because the call overwrites size with the 6 bytes needed; a
        // second call would then claim 6 bytes for a 4-byte buffer. The short buffer also makes
        // each round take the path where the key is found but the read does not fit.
        size = sizeof data;
        QuorvelRegQueryValueAt(HKEY_CURRENT_USER, "Software\\QAt\\Alpha", "Name", nullptr, data,
                               &size);
    }
    HKEY after = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software", 0, KEY_READ, &after), 0);
    // One handle left behind per call would make this before + 101.
    EXPECT_EQ(after, before + 1);
    RegCloseKey(before);
    RegCloseKey(after);
}

}  // namespace
}  // namespace quorvel::service::testing
