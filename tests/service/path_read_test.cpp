// A value read by its key's path in one statement must answer exactly as opening the key and
// querying the value do: the same status, type, size and bytes, for a missing key, a missing
// value, a value kept in parts, a buffer too small, and a parent removed under its handle; and
// again once the answer comes from the connection's caches.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "hive_connection.h"
#include "hive_schema.h"
#include "key_path.h"
#include "quorvel_registry.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using PathReadTest = RegistryTest;

struct Answer {
    LONG status = -1;
    DWORD type = 0;
    DWORD size = 0;
    std::string bytes;

    bool operator==(const Answer& other) const {
        return status == other.status && type == other.type && size == other.size &&
               bytes == other.bytes;
    }
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
    return out << "status " << answer.status << ", type " << answer.type << ", size " << answer.size
               << ", " << answer.bytes.size() << " bytes";
}

// capacity: the buffer handed in; -1 for none (a size query).
Answer through_handles(HKEY parent, const std::string& path, const std::string& name,
                       int capacity) {
    Answer answer;
    // A size the call leaves alone stays as it was handed in.
    answer.size = capacity < 0 ? 0 : static_cast<DWORD>(capacity);
    HKEY key = 0;
    answer.status = RegOpenKeyExA(parent, path.c_str(), 0, KEY_READ, &key);
    if (answer.status != ERROR_SUCCESS) return answer;
    std::vector<BYTE> buffer(capacity > 0 ? static_cast<std::size_t>(capacity) : 1);
    answer.status = RegQueryValueExA(key, name.c_str(), nullptr, &answer.type,
                                     capacity < 0 ? nullptr : buffer.data(), &answer.size);
    if (answer.status == ERROR_SUCCESS && capacity >= 0) {
        answer.bytes.assign(reinterpret_cast<const char*>(buffer.data()), answer.size);
    }
    RegCloseKey(key);
    return answer;
}

Answer by_path(HiveConnection& connection, const HiveKey& parent, const std::string& path,
               const std::string& name, int capacity) {
    Answer answer;
    std::vector<BYTE> buffer(capacity > 0 ? static_cast<std::size_t>(capacity) : 1);
    answer.size = capacity < 0 ? 0 : static_cast<DWORD>(capacity);
    const std::string full = join_folded(parent.path, folded(path));
    answer.status = connection.read_value_at(parent, full, folded(name), &answer.type,
                                             capacity < 0 ? nullptr : buffer.data(), &answer.size);
    if (answer.status == ERROR_SUCCESS && capacity >= 0) {
        answer.bytes.assign(reinterpret_cast<const char*>(buffer.data()), answer.size);
    }
    return answer;
}

TEST_F(PathReadTest, AnswersAsOpeningTheKeyAndQueryingTheValueDo) {
    const std::string big(3 * kValuePartBytes + 17, 'b');
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\PathRead", "small", "text"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\PathRead", "big", big), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\PathRead", "", "default"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\PathRead\\Below", "v", "deep"),
              ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Doomed", "v", "gone soon"), ERROR_SUCCESS);

    std::unique_ptr<HiveConnection> connection;
    ASSERT_EQ(HiveConnection::open(HiveKind::kUser, HiveUse::kRead, &connection), ERROR_SUCCESS);
    const HiveKey root{HiveKind::kUser, kRootKeyId, "", 0, KEY_READ, connection->generation()};
    // Open keys as handles hold them: by row, with their folded paths.
    auto open_key = [&](const char* path, HKEY* handle) {
        HiveKey key{HiveKind::kUser, kUnresolvedKey,          folded(path), 2,
                    KEY_READ,        connection->generation()};
        EXPECT_EQ(connection->find_key(key.path, &key.id), ERROR_SUCCESS) << path;
        EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, handle), ERROR_SUCCESS);
        return key;
    };
    HKEY read_handle = 0;
    HKEY doomed_handle = 0;
    const HiveKey read_key = open_key("Software\\PathRead", &read_handle);
    const HiveKey doomed_key = open_key("Software\\Doomed", &doomed_handle);
    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Doomed"), ERROR_SUCCESS);

    struct Case {
        const char* label;
        HKEY parent_handle;
        const HiveKey* parent;
        const char* path;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"a small value", HKEY_CURRENT_USER, &root, "Software\\PathRead", "small"},
        {"names in another case", HKEY_CURRENT_USER, &root, "SOFTWARE\\pathread", "SMALL"},
        {"a value kept in parts", HKEY_CURRENT_USER, &root, "Software\\PathRead", "big"},
        {"the default value", HKEY_CURRENT_USER, &root, "Software\\PathRead", ""},
        {"a missing value", HKEY_CURRENT_USER, &root, "Software\\PathRead", "absent"},
        {"a missing key", HKEY_CURRENT_USER, &root, "Software\\PathRead\\Absent", "v"},
        {"below an open key", read_handle, &read_key, "Below", "v"},
        {"a missing key below an open key", read_handle, &read_key, "Absent", "v"},
        {"below a removed key", doomed_handle, &doomed_key, "Below", "v"},
    };
    for (const Case& c : cases) {
        for (const int capacity : {-1, 0, 3, 8192}) {
            const Answer expected = through_handles(c.parent_handle, c.path, c.name, capacity);
            // Twice: the second may come from what the first left in the caches.
            for (int pass = 0; pass < 2; ++pass) {
                EXPECT_EQ(by_path(*connection, *c.parent, c.path, c.name, capacity), expected)
                    << c.label << ", buffer " << capacity << ", pass " << pass;
            }
        }
    }
    // The answers are what the cases are about: a removed parent is 1018, a missing key 2.
    EXPECT_EQ(through_handles(doomed_handle, "Below", "v", 64).status, ERROR_KEY_DELETED);
    EXPECT_EQ(through_handles(HKEY_CURRENT_USER, "Software\\PathRead\\Absent", "v", 64).status,
              ERROR_FILE_NOT_FOUND);

    // A change from anywhere is seen on the next read, cached or not.
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\PathRead", "small", "changed"),
              ERROR_SUCCESS);
    EXPECT_EQ(by_path(*connection, root, "Software\\PathRead", "small", 64).bytes,
              std::string("changed", 8));
    RegCloseKey(read_handle);
    RegCloseKey(doomed_handle);
}

}  // namespace
}  // namespace quorvel::service::testing
