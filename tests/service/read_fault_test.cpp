// A read whose statement fails (here, SQLite cannot read a page of the hive) answers with a
// failure, never with data or "not found", and the same read works once the file reads again,
// in the same process: a failed statement leaves no snapshot behind that hides the hive.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "fault_points.h"
#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"
#include "system_calls.h"

namespace quorvel::service::testing {
namespace {

class ReadFaultTest : public RegistryTest {
  protected:
    void TearDown() override {
        disarm_faults();
        RegistryTest::TearDown();
    }
};

std::atomic<bool> reads_fail{false};

LONG query(HKEY key, const char* name, std::string* out) {
    char buffer[8192];
    DWORD size = sizeof buffer;
    const LONG status =
        RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    if (status == ERROR_SUCCESS) out->assign(buffer, size);
    return status;
}

TEST_F(ReadFaultTest, AFailedReadIsAStatusAndTheNextReadWorks) {
    const std::string large(5000, 'p');
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Faults", "small", "s"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Faults", "large", large), ERROR_SUCCESS);
    // A new connection, whose page cache holds only what the first read takes.
    reset_service();
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Faults", 0, KEY_READ, &key),
              ERROR_SUCCESS);
    std::string got;
    ASSERT_EQ(query(key, "small", &got), ERROR_SUCCESS);

    system_calls().sqlite_read = [](const SqliteFile& file, void* out, int length,
                                    sqlite3_int64 offset) {
        if (reads_fail.load()) return SQLITE_IOERR_READ;
        return file.real->pMethods->xRead(file.real, out, length, offset);
    };
    reads_fail = true;
    // The large value's parts are on pages not read yet.
    const LONG failed = query(key, "large", &got);
    EXPECT_NE(failed, ERROR_SUCCESS);
    EXPECT_NE(failed, ERROR_FILE_NOT_FOUND);
    EXPECT_NE(failed, ERROR_KEY_DELETED);

    reads_fail = false;
    got.clear();
    EXPECT_EQ(query(key, "large", &got), ERROR_SUCCESS);
    EXPECT_EQ(got, large + std::string(1, '\0'));
    // And a commit from elsewhere is still seen.
    ASSERT_EQ(run_in_child([] {
                  return put_string(HKEY_CURRENT_USER, "Software\\Faults", "small", "t") ==
                                 ERROR_SUCCESS
                             ? std::string()
                             : std::string("write failed");
              }),
              "");
    EXPECT_EQ(query(key, "small", &got), ERROR_SUCCESS);
    EXPECT_EQ(got, std::string("t", 2));
    RegCloseKey(key);
}

}  // namespace
}  // namespace quorvel::service::testing
