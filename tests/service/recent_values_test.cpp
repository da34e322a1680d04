// Reads answered from what a connection read before: never once the hive has changed, whoever
// changed it, and always the right bytes however many values pass through.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_registry.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using RecentValuesTest = RegistryTest;

constexpr const char* kPath = "Software\\Recent";

// The value's text through a handle kept open, as a host that reads in a loop keeps it.
std::string read_through(HKEY key, const char* name) {
    char buffer[256] = {};
    DWORD size = sizeof buffer - 1;
    const LONG status =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    return status == ERROR_SUCCESS ? std::string(buffer)
                                   : "<status " + std::to_string(status) + ">";
}

// Runs sql on the hive with a connection of SQLite's own, outside the service.
std::string change_with_sqlite(const std::string& hive, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(hive.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "cannot open the hive";
    }
    sqlite3_busy_timeout(db, 5000);
    const int result = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    std::string error = result == SQLITE_OK ? "" : sqlite3_errmsg(db);
    sqlite3_close(db);
    return error;
}

struct Writer {
    const char* label;
    // Changes value "v" of kPath from "old" to what the case expects next; empty on success.
    std::function<std::string(const std::string& user_hive)> change;
    std::string expected;
};

TEST_F(RecentValuesTest, ChangeFromAnywhereIsSeenOnTheNextRead) {
    const std::vector<Writer> writers = {
        {"this thread, through another handle",
         [](const std::string&) {
             return put_string(HKEY_CURRENT_USER, kPath, "v", "new") == ERROR_SUCCESS
                        ? ""
                        : "write failed";
         },
         "new"},
        {"another thread, its own connection",
         [](const std::string&) {
             LONG status = ERROR_SUCCESS;
             std::thread([&] { status = put_string(HKEY_CURRENT_USER, kPath, "v", "new"); }).join();
             return status == ERROR_SUCCESS ? "" : "write failed";
         },
         "new"},
        {"another process",
         [](const std::string&) {
             return run_in_child([] {
                 return put_string(HKEY_CURRENT_USER, kPath, "v", "new") == ERROR_SUCCESS
                            ? ""
                            : "write failed";
             });
         },
         "new"},
        {"SQLite, outside the service",
         [](const std::string& hive) {
             return change_with_sqlite(hive,
                                       "UPDATE value_heads SET data = CAST('sql' AS BLOB) || x'00',"
                                       " size = 4 WHERE fold = CAST('V' AS BLOB)");
         },
         "sql"},
        {"SQLite removing the value",
         [](const std::string& hive) {
             return change_with_sqlite(hive,
                                       "DELETE FROM value_heads WHERE fold = CAST('V' AS BLOB)");
         },
         "<status 2>"},
    };
    for (const Writer& writer : writers) {
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, kPath, "v", "old"), ERROR_SUCCESS) << writer.label;
        HKEY key = 0;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kPath, 0, KEY_READ, &key), ERROR_SUCCESS);
        // Twice: the second read is the one a remembered value would answer.
        EXPECT_EQ(read_through(key, "v"), "old") << writer.label;
        EXPECT_EQ(read_through(key, "v"), "old") << writer.label;
        ASSERT_EQ(writer.change(user_hive()), "") << writer.label;
        EXPECT_EQ(read_through(key, "v"), writer.expected) << writer.label;
        RegCloseKey(key);
    }
}

// Sizes on both sides of what a connection keeps (values above 4 KiB are never kept, and it
// holds 512 KiB in all), the same names in several keys, and more than it can hold at once.
TEST_F(RecentValuesTest, ValuesOfEverySizeReadBackExactlyPassAfterPass) {
    const std::vector<std::size_t> sizes = {0, 1, 40, 4095, 4096, 4097, 70000};
    constexpr int kKeys = 40;
    auto data_of = [](int key, std::size_t size) {
        std::string data(size, static_cast<char>('a' + key % 26));
        if (size > 0) data[0] = static_cast<char>('A' + key % 26);
        return data;
    };
    auto path_of = [](int key) { return std::string(kPath) + "\\K" + std::to_string(key); };
    for (int key = 0; key < kKeys; ++key) {
        for (const std::size_t size : sizes) {
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, path_of(key).c_str(),
                                 ("s" + std::to_string(size)).c_str(), data_of(key, size)),
                      ERROR_SUCCESS);
        }
    }
    for (int pass = 0; pass < 3; ++pass) {
        for (int key = 0; key < kKeys; ++key) {
            for (const std::size_t size : sizes) {
                const std::string name = "s" + std::to_string(size);
                std::string bytes;
                ASSERT_EQ(get_bytes(HKEY_CURRENT_USER, path_of(key).c_str(), name.c_str(), &bytes),
                          ERROR_SUCCESS);
                EXPECT_EQ(bytes, data_of(key, size) + '\0')
                    << "pass " << pass << ", key " << key << ", " << size << " bytes";
            }
        }
    }
}

}  // namespace
}  // namespace quorvel::service::testing
