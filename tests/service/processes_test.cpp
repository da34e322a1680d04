// Several processes on one registry: what one stores the others see at once, what was stored
// survives the writer being killed, concurrent writers lose nothing, and fork children work.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using ProcessesTest = RegistryTest;

// Reads the value named on each line from the parent, through a handle and a connection kept
// warm across reads, and sends back what it found.
std::string serve_reads(int from_parent, int to_parent, const char* path) {
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "cannot open the key";
    }
    for (std::string name = read_line(from_parent); !name.empty(); name = read_line(from_parent)) {
        char buffer[512] = {};
        DWORD size = sizeof buffer - 1;
        const LONG status = RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                             reinterpret_cast<BYTE*>(buffer), &size);
        send_line(to_parent, status == ERROR_SUCCESS ? buffer : "<" + std::to_string(status) + ">");
    }
    RegCloseKey(key);
    return {};
}

TEST_F(ProcessesTest, EveryProcessSeesTheLatestValueOnItsNextRead) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Coherence", "v", "0"), ERROR_SUCCESS);
    Child reader =
        start_child([](int in, int out) { return serve_reads(in, out, "Software\\Coherence"); });
    HKEY key = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Coherence", 0, KEY_ALL_ACCESS, &key),
              ERROR_SUCCESS);
    for (int round = 1; round <= 25; ++round) {
        const std::string value = "round " + std::to_string(round);
        ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>(value.size() + 1)),
                  ERROR_SUCCESS);
        send_line(reader.to_child, "v");
        EXPECT_EQ(read_line(reader.from_child), value);
    }
    EXPECT_EQ(finish_child(reader), "");

    // And the other way: another process writes, this one reads through its warm handle.
    for (int round = 1; round <= 5; ++round) {
        const std::string value = "child " + std::to_string(round);
        ASSERT_EQ(run_in_child([&] {
                      return put_string(HKEY_CURRENT_USER, "Software\\Coherence", "v", value) ==
                                     ERROR_SUCCESS
                                 ? ""
                                 : "write failed";
                  }),
                  "");
        char buffer[64] = {};
        DWORD size = sizeof buffer;
        ASSERT_EQ(
            RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
            ERROR_SUCCESS);
        EXPECT_EQ(std::string(buffer), value);
    }
    RegCloseKey(key);
}

TEST_F(ProcessesTest, StoredValueSurvivesTheWriterBeingKilledAtOnce) {
    for (int round = 0; round < 5; ++round) {
        const std::string path = "Software\\Durable\\Round" + std::to_string(round);
        const std::string value = "kept " + std::to_string(round);
        const std::string died = run_in_child([&]() -> std::string {
            if (put_string(HKEY_CURRENT_USER, path.c_str(), "v", value) != ERROR_SUCCESS) {
                return "write failed";
            }
            kill(getpid(), SIGKILL);
            return "not killed";
        });
        ASSERT_EQ(died, "child died of signal 9");
        reset_service();
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, path.c_str(), "v"), value);
    }
}

TEST_F(ProcessesTest, ConcurrentWritersLoseNoUpdate) {
    // The children start together on a hive that does not exist yet, so they also race to
    // create it, and to create the same keys.
    constexpr int kWriters = 8;
    constexpr int kWrites = 40;
    std::vector<Child> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(start_child([w](int in, int) -> std::string {
            read_line(in);  // the start signal
            for (int i = 0; i < kWrites; ++i) {
                const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
                if (LONG s = put_string(HKEY_CURRENT_USER, "Software\\Shared", name.c_str(), name);
                    s != ERROR_SUCCESS) {
                    return "shared write " + name + " failed: " + std::to_string(s);
                }
                const std::string own = "Software\\Shared\\Writer" + std::to_string(w) + "\\Level" +
                                        std::to_string(i % 4);
                if (LONG s = put_string(HKEY_LOCAL_MACHINE, own.c_str(), name.c_str(), name);
                    s != ERROR_SUCCESS) {
                    return "own write " + name + " failed: " + std::to_string(s);
                }
            }
            return {};
        }));
    }
    for (Child& writer : writers) send_line(writer.to_child, "go");
    for (Child& writer : writers) EXPECT_EQ(finish_child(writer), "");
    reset_service();
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kWrites; ++i) {
            const std::string name = "w" + std::to_string(w) + "_" + std::to_string(i);
            EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Shared", name.c_str()), name);
            const std::string own =
                "Software\\Shared\\Writer" + std::to_string(w) + "\\Level" + std::to_string(i % 4);
            EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, own.c_str(), name.c_str()), name);
        }
    }
}

TEST_F(ProcessesTest, ForkChildUsesTheServiceAndInheritedHandles) {
    HKEY key = 0;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Fork", 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const BYTE parent_value[] = "parent";
    ASSERT_EQ(RegSetValueExA(key, "v", 0, REG_SZ, parent_value, sizeof parent_value),
              ERROR_SUCCESS);
    EXPECT_EQ(run_in_child([key]() -> std::string {
                  char buffer[32] = {};
                  DWORD size = sizeof buffer;
                  if (RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                                       &size) != ERROR_SUCCESS ||
                      std::string(buffer) != "parent") {
                      return "inherited handle does not read";
                  }
                  const BYTE child_value[] = "child";
                  if (RegSetValueExA(key, "v", 0, REG_SZ, child_value, sizeof child_value) !=
                      ERROR_SUCCESS) {
                      return "inherited handle does not write";
                  }
                  if (put_string(HKEY_LOCAL_MACHINE, "Software\\Fork", "m", "from child") !=
                      ERROR_SUCCESS) {
                      return "a hive first opened in the child does not write";
                  }
                  return RegCloseKey(key) == ERROR_SUCCESS ? "" : "inherited handle does not close";
              }),
              "");
    char buffer[32] = {};
    DWORD size = sizeof buffer;
    ASSERT_EQ(RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(buffer), "child");
    EXPECT_EQ(get_string(HKEY_LOCAL_MACHINE, "Software\\Fork", "m"), "from child");
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS) << "the child's close is the child's own";
}

TEST_F(ProcessesTest, ForkChildOutlivesTheParentsConnections) {
    // A child that went on with its parent's SQLite connection would hold none of SQLite's
    // file locks itself. Once the parent lets go of the hive, each process that closes the
    // hive would take itself for the last user and checkpoint and trim the WAL under the
    // child's reads.
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Outlive", "v", "0"), ERROR_SUCCESS);
    Child reader = start_child([](int in, int out) -> std::string {
        HKEY key = 0;
        if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Outlive", 0, KEY_READ, &key) !=
            ERROR_SUCCESS) {
            return "cannot open the key";
        }
        send_line(out, "reading");
        int failures = 0;
        LONG last = ERROR_SUCCESS;
        pollfd stop{in, POLLIN, 0};
        while (poll(&stop, 1, 0) == 0) {
            char buffer[64] = {};
            DWORD size = sizeof buffer;
            const LONG status = RegQueryValueExA(key, "v", nullptr, nullptr,
                                                 reinterpret_cast<BYTE*>(buffer), &size);
            if (status != ERROR_SUCCESS) {
                ++failures;
                last = status;
            }
        }
        RegCloseKey(key);
        if (failures == 0) return {};
        return std::to_string(failures) + " reads failed, last with " + std::to_string(last);
    });
    ASSERT_EQ(read_line(reader.from_child), "reading");
    reset_service();  // the parent's connections close; the child is left alone on the hive
    for (int round = 1; round <= 30; ++round) {
        ASSERT_EQ(run_in_child([round] {
                      for (int i = 0; i < 20; ++i) {
                          const std::string value = std::to_string(round * 100 + i);
                          if (put_string(HKEY_CURRENT_USER, "Software\\Outlive", "v", value) !=
                              ERROR_SUCCESS) {
                              return "write failed";
                          }
                      }
                      reset_service();  // close, as a process does on its way out
                      return "";
                  }),
                  "")
            << "round " << round;
    }
    send_line(reader.to_child, "stop");
    EXPECT_EQ(finish_child(reader), "");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Outlive", "v"), "3019");
}

// The workers allocate nothing outside their calls: fork waits only for calls in flight, and a
// sanitizer's allocator that is not locked around fork is left locked in the child when another
// thread is inside it at that moment, whatever the service does. Inside a call the gate keeps
// every allocation of the service's (and SQLite's) away from fork, which is what this shows.
TEST_F(ProcessesTest, ForkWhileOtherThreadsAreInCallsLeavesAWorkingChild) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Busy", "v", "x"), ERROR_SUCCESS);
    constexpr int kWorkers = 4;
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&stop, &started, t] {
            const std::string name = "t" + std::to_string(t);
            const DWORD size = static_cast<DWORD>(name.size() + 1);
            bool first = true;
            while (!stop.load()) {
                // By path each time, so that opening and the read index are in play too.
                HKEY key = 0;
                if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Busy", 0, KEY_ALL_ACCESS, &key) ==
                    ERROR_SUCCESS) {
                    RegSetValueExA(key, name.c_str(), 0, REG_SZ,
                                   reinterpret_cast<const BYTE*>(name.c_str()), size);
                    char buffer[16];
                    DWORD got = sizeof buffer;
                    RegQueryValueExA(key, "v", nullptr, nullptr, reinterpret_cast<BYTE*>(buffer),
                                     &got);
                    RegCloseKey(key);
                }
                if (first) {
                    first = false;
                    started.fetch_add(1);
                }
            }
        });
    }
    while (started.load() < kWorkers) std::this_thread::yield();
    for (int round = 0; round < 40; ++round) {
        EXPECT_EQ(
            run_in_child([round]() -> std::string {
                alarm(30);  // a deadlocked child dies instead of hanging the test
                const std::string name = "child" + std::to_string(round);
                if (LONG s = put_string(HKEY_CURRENT_USER, "Software\\Busy", name.c_str(), name);
                    s != ERROR_SUCCESS) {
                    return "child write failed: " + std::to_string(s);
                }
                return get_string(HKEY_CURRENT_USER, "Software\\Busy", name.c_str()) == name
                           ? ""
                           : "child read failed";
            }),
            "")
            << "round " << round;
    }
    stop = true;
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Busy", "child39"), "child39");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Busy", "t0"), "t0");
}

}  // namespace
}  // namespace quorvel::service::testing
