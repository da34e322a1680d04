// Handles: opaque, usable from any thread, and once closed never a way to another key.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handle_table.h"
#include "quorvel_registry.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using HandlesTest = RegistryTest;

TEST_F(HandlesTest, ClosedHandleIsNotHandedOutAgainAndReachesNoKey) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\First", "v", "first"), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Second", "v", "second"), ERROR_SUCCESS);
    HKEY first = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\First", 0, KEY_READ, &first),
              ERROR_SUCCESS);
    ASSERT_EQ(RegCloseKey(first), ERROR_SUCCESS);
    for (int i = 0; i < 5000; ++i) {
        HKEY second = 0;
        ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Second", 0, KEY_ALL_ACCESS, &second),
                  ERROR_SUCCESS);
        ASSERT_NE(second, first) << "after " << i << " opens";
        ASSERT_EQ(RegCloseKey(second), ERROR_SUCCESS);
    }
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(first, "v", nullptr, nullptr, nullptr, &size), ERROR_INVALID_HANDLE);
    const BYTE data[] = {'x', 0};
    EXPECT_EQ(RegSetValueExA(first, "v", 0, REG_SZ, data, sizeof data), ERROR_INVALID_HANDLE);
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(first, "", 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Second", "v"), "second");
}

TEST_F(HandlesTest, ForgedAndUnknownValuesAreInvalidHandles) {
    HKEY open = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Open", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &open, nullptr),
              ERROR_SUCCESS);
    // Neighbours of a live handle, values in the predefined range the platform does not give
    // us, and values no table ever holds.
    const std::vector<HKEY> forged = {
        0,           open + 1,    open - 1,    open ^ 0x00100000u, open + 0x00100000u,
        0x80000004u, 0x80000005u, 0x80000007u, 0x7FFFFFFFu,        0xFFFFFFFFu,
        1,           0x00012345u};
    for (const HKEY value : forged) {
        if (value == open) continue;
        HKEY key = 0;
        DWORD size = 0;
        const BYTE data[] = {'x', 0};
        EXPECT_EQ(RegOpenKeyExA(value, "Software", 0, KEY_READ, &key), ERROR_INVALID_HANDLE)
            << std::hex << value;
        EXPECT_EQ(
            RegCreateKeyExA(value, "X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_INVALID_HANDLE)
            << std::hex << value;
        EXPECT_EQ(RegQueryValueExA(value, "v", nullptr, nullptr, nullptr, &size),
                  ERROR_INVALID_HANDLE)
            << std::hex << value;
        EXPECT_EQ(RegSetValueExA(value, "v", 0, REG_SZ, data, sizeof data), ERROR_INVALID_HANDLE)
            << std::hex << value;
        EXPECT_EQ(RegCloseKey(value), ERROR_INVALID_HANDLE) << std::hex << value;
    }
    // The predefined roots close like any handle, and stay usable.
    for (const HKEY root : {HKEY_CLASSES_ROOT, HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS}) {
        EXPECT_EQ(RegCloseKey(root), ERROR_SUCCESS);
    }
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Open", 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(RegCloseKey(open), ERROR_SUCCESS);
}

// What each of many open handles must reach: the value v of its own key.
class HandleBook {
  public:
    static constexpr int kKeys = 8;
    static std::string path(int key) { return "Software\\Book\\K" + std::to_string(key); }

    LONG open(int key) {
        HKEY handle = 0;
        const LONG status =
            RegOpenKeyExA(HKEY_CURRENT_USER, path(key).c_str(), 0, KEY_READ, &handle);
        if (status == ERROR_SUCCESS) {
            if (!open_.emplace(handle, key).second) duplicates_.push_back(handle);
        }
        return status;
    }
    LONG close(HKEY handle) {
        open_.erase(handle);
        return RegCloseKey(handle);
    }
    bool is_open(HKEY value) const { return open_.count(value) != 0; }
    const std::map<HKEY, int>& open_handles() const { return open_; }
    // Handles handed out while another open handle had the same value.
    const std::vector<HKEY>& duplicates() const { return duplicates_; }
    ~HandleBook() {
        for (const auto& entry : open_) RegCloseKey(entry.first);
    }

  private:
    std::map<HKEY, int> open_;
    std::vector<HKEY> duplicates_;
};

std::string value_through(HKEY handle) {
    char data[32] = {};
    DWORD size = sizeof data - 1;
    const LONG status =
        RegQueryValueExA(handle, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    return status == ERROR_SUCCESS ? std::string(data) : "<status " + std::to_string(status) + ">";
}

TEST_F(HandlesTest, ForgedValuesAroundClosedHandlesCloseNothingAndReachNoKey) {
    constexpr int kHandles = 2200;
    for (int key = 0; key < HandleBook::kKeys; ++key) {
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, HandleBook::path(key).c_str(), "v",
                             "K" + std::to_string(key)),
                  ERROR_SUCCESS);
    }
    HandleBook book;
    std::vector<HKEY> opened;
    for (int i = 0; i < kHandles; ++i) {
        ASSERT_EQ(book.open(i % HandleBook::kKeys), ERROR_SUCCESS);
    }
    for (const auto& entry : book.open_handles()) opened.push_back(entry.first);
    std::vector<HKEY> closed;
    for (std::size_t i = 0; i < opened.size(); i += 2) {
        ASSERT_EQ(book.close(opened[i]), ERROR_SUCCESS);
        closed.push_back(opened[i]);
    }

    // The closed value itself, its neighbours, and the values its slot would take next under
    // any split of the bits into slot and generation.
    for (const HKEY gone : closed) {
        std::vector<HKEY> forged = {gone, gone + 1, gone - 1};
        for (const unsigned shift : {8u, 11u, 16u, 20u, 24u}) {
            forged.push_back(gone + (1u << shift));
            forged.push_back(gone - (1u << shift));
            forged.push_back(gone ^ (1u << shift));
        }
        for (const HKEY value : forged) {
            if (book.is_open(value)) continue;
            DWORD size = 0;
            ASSERT_EQ(RegQueryValueExA(value, "v", nullptr, nullptr, nullptr, &size),
                      ERROR_INVALID_HANDLE)
                << std::hex << value << " beside closed " << gone;
            ASSERT_EQ(RegCloseKey(value), ERROR_INVALID_HANDLE)
                << std::hex << value << " beside closed " << gone;
        }
    }

    // Had any of those closes freed a slot, handles opened now would share it.
    for (int i = 0; i < kHandles; ++i) {
        ASSERT_EQ(book.open(i % HandleBook::kKeys), ERROR_SUCCESS);
    }
    EXPECT_TRUE(book.duplicates().empty())
        << book.duplicates().size() << " values handed out twice";
    int strays = 0;
    for (const auto& [handle, key] : book.open_handles()) {
        if (value_through(handle) != "K" + std::to_string(key)) ++strays;
    }
    EXPECT_EQ(strays, 0) << "open handles that reach another key, or none";
    for (const HKEY gone : closed) {
        if (!book.is_open(gone)) {
            EXPECT_EQ(value_through(gone), "<status 6>") << std::hex << gone;
        }
    }
}

// Millions of opens and closes, one handle at a time, never hand out a closed value again.
// The table itself, for speed: this is the loop a host runs that reads with GetValueData.
TEST(HandleTableTest, ClosedValueIsNotHandedOutAgainForMillionsOfOpens) {
    HandleTable table;
    const auto key = std::make_shared<const HiveKey>();
    // Some handles stay open throughout, as a host's do.
    std::vector<HKEY> kept(100);
    for (HKEY& handle : kept) ASSERT_EQ(table.insert(key, &handle), ERROR_SUCCESS);
    HKEY first = 0;
    ASSERT_EQ(table.insert(key, &first), ERROR_SUCCESS);
    ASSERT_TRUE(table.erase(first));
    constexpr int kCycles = 2'300'000;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        HKEY handle = 0;
        ASSERT_EQ(table.insert(key, &handle), ERROR_SUCCESS);
        ASSERT_NE(handle, first) << "after " << cycle << " opens";
        ASSERT_NE(handle, 0u);
        ASSERT_LT(handle, HKEY_CLASSES_ROOT);
        ASSERT_TRUE(table.erase(handle));
    }
    EXPECT_EQ(table.find(first), nullptr);
    EXPECT_FALSE(table.erase(first));
    for (const HKEY handle : kept) EXPECT_EQ(table.find(handle), key);
}

TEST_F(HandlesTest, ThreadsShareHandlesAndRaceClosesSafely) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::atomic<HKEY>> mailbox(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string path = "Software\\Threads\\T" + std::to_string(t);
            for (int round = 0; round < kRounds; ++round) {
                const std::string value = std::to_string(t) + ":" + std::to_string(round);
                HKEY key = 0;
                if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, &key, nullptr) != ERROR_SUCCESS ||
                    RegSetValueExA(key, "v", 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>(value.size() + 1)) != ERROR_SUCCESS) {
                    ++failures;
                }
                // Hand the handle to the next thread, which reads and closes it; take over
                // the one the previous thread left.
                const HKEY taken = mailbox[(t + 1) % kThreads].exchange(key);
                if (taken != 0) {
                    char buffer[32] = {};
                    DWORD size = sizeof buffer;
                    const LONG status = RegQueryValueExA(taken, "v", nullptr, nullptr,
                                                         reinterpret_cast<BYTE*>(buffer), &size);
                    if (status != ERROR_SUCCESS) ++failures;
                    if (RegCloseKey(taken) != ERROR_SUCCESS) ++failures;
                }
                // A handle closed under another thread's feet: a status, never a crash.
                const HKEY mine = mailbox[t].load();
                if (mine != 0) {
                    DWORD size = 0;
                    const LONG status =
                        RegQueryValueExA(mine, "v", nullptr, nullptr, nullptr, &size);
                    if (status != ERROR_SUCCESS && status != ERROR_INVALID_HANDLE) ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (std::atomic<HKEY>& left : mailbox) {
        if (left.load() != 0) RegCloseKey(left.load());
    }
    EXPECT_EQ(failures.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        const std::string path = "Software\\Threads\\T" + std::to_string(t);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, path.c_str(), "v"),
                  std::to_string(t) + ":" + std::to_string(kRounds - 1));
    }
}

}  // namespace
}  // namespace quorvel::service::testing
