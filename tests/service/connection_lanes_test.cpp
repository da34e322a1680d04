// Connections are the process's, not its threads': many threads share a few, each used by one
// call at a time, and a batch's stays with its thread until the batch ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quorvel_registry.h"
#include "service_control.h"
#include "service_test_support.h"

namespace quorvel::service::testing {
namespace {

using ConnectionLanesTest = RegistryTest;

// The figure the README states: however many threads call at once, a process keeps at most
// this many connections to a hive outside batches.
constexpr std::size_t kMostConnectionsPerHive = 8;

std::string key_of(int k) {
    return "Software\\Lanes\\k" + std::to_string(k);
}

// Holds threads alive, once they are done, until let go.
class Gate {
  public:
    void arrive() {
        std::unique_lock<std::mutex> lock(mutex_);
        ++arrived_;
        arrived_changed_.notify_all();
        opened_changed_.wait(lock, [this] { return open_; });
    }
    void wait_for(int threads) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_changed_.wait(lock, [&] { return arrived_ == threads; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        opened_changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable arrived_changed_;
    std::condition_variable opened_changed_;
    int arrived_ = 0;
    bool open_ = false;
};

// 64 threads read while one writes a counter: the hive keeps few connections, and a reader that
// gets another thread's connection (with what that one cached) never reads the counter going
// back, nor misses its last value. Once they have ended, only the connection of the lane this
// thread had last is left.
TEST_F(ConnectionLanesTest, SixtyFourThreadsShareAFewConnectionsAndReadWhatIsStored) {
    constexpr int kReaders = 64;
    constexpr int kKeys = 16;
    constexpr int kReads = 150;
    constexpr int kLastCount = 300;
    for (int k = 0; k < kKeys; ++k) {
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, key_of(k).c_str(), "v", "value " + key_of(k)),
                  ERROR_SUCCESS);
    }
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Lanes", "count", "0"), ERROR_SUCCESS);

    std::atomic<int> wrong{0};
    std::atomic<bool> written{false};
    Gate gate;
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int count = 1; count <= kLastCount; ++count) {
            if (put_string(HKEY_CURRENT_USER, "Software\\Lanes", "count", std::to_string(count)) !=
                ERROR_SUCCESS) {
                ++wrong;
            }
        }
        written = true;
        gate.arrive();
    });
    for (int t = 0; t < kReaders; ++t) {
        threads.emplace_back([&, t] {
            long last = 0;
            auto read_count = [&] {
                const long count =
                    std::atol(get_string(HKEY_CURRENT_USER, "Software\\Lanes", "count").c_str());
                if (count < last) ++wrong;
                last = count;
            };
            for (int i = 0; i < kReads; ++i) {
                const std::string key = key_of((t * 7 + i) % kKeys);
                if (get_string(HKEY_CURRENT_USER, key.c_str(), "v") != "value " + key) ++wrong;
                if (i % 10 == 0) read_count();
            }
            while (!written) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            read_count();
            if (last != kLastCount) ++wrong;
            gate.arrive();
        });
    }
    gate.wait_for(kReaders + 1);
    // Every thread alive, none in a call.
    const std::size_t open = open_connection_count();
    gate.open();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GE(open, 1u);
    EXPECT_LE(open, kMostConnectionsPerHive);
    EXPECT_EQ(open_connection_count(), 1u);
}

// A forked child's first call closes every connection it inherited, in every lane, before it
// opens its own: one left open would share SQLite's lock counts with the child's own.
TEST_F(ConnectionLanesTest, AForkedChildKeepsNoneOfItsParentsConnections) {
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Lanes", "v", "parent"), ERROR_SUCCESS);
    constexpr int kThreads = static_cast<int>(kMostConnectionsPerHive);
    Gate gate;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            get_string(HKEY_CURRENT_USER, "Software\\Lanes", "v");
            gate.arrive();
        });
    }
    gate.wait_for(kThreads);
    const std::size_t in_parent = open_connection_count();
    EXPECT_EQ(run_in_child([]() -> std::string {
                  if (get_string(HKEY_CURRENT_USER, "Software\\Lanes", "v") != "parent") {
                      return "the child read something else";
                  }
                  const std::size_t open = open_connection_count();
                  return open == 1 ? "" : std::to_string(open) + " connections open in the child";
              }),
              "");
    gate.open();
    for (std::thread& thread : threads) thread.join();
    EXPECT_GT(in_parent, 1u);
}

// While a thread's batch is open, other threads calling on the same hive, however many, read
// the hive as committed: they never get the batch's connection.
TEST_F(ConnectionLanesTest, ABatchsConnectionStaysWithItsThread) {
    constexpr int kReaders = 16;
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Lanes", "v", "before"), ERROR_SUCCESS);
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Lanes", "v", "in the batch"), ERROR_SUCCESS);

    std::atomic<int> saw_the_batch{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (get_string(HKEY_CURRENT_USER, "Software\\Lanes", "v") != "before") {
                    ++saw_the_batch;
                }
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(saw_the_batch.load(), 0);
    // The batch's thread, meanwhile, reads its own changes.
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Lanes", "v"), "in the batch");
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    std::string after;
    std::thread([&] { after = get_string(HKEY_CURRENT_USER, "Software\\Lanes", "v"); }).join();
    EXPECT_EQ(after, "in the batch");
}

// Writers holding every lane while they wait for a batch's write lock hold up no reader: the
// batch's own thread reading another hive gets a connection at once, and a reader of the same
// hive while another process's batch is open one within moments. The batch then ends and the
// writers store what they came to store.
TEST_F(ConnectionLanesTest, CallsWaitingForABatchHoldUpNoReader) {
    struct Case {
        const char* what;
        bool batch_in_another_process;
        HKEY read_root;
        const char* expected;
    };
    const Case cases[] = {
        {"this thread's batch, a read of another hive", false, HKEY_LOCAL_MACHINE, "machine"},
        {"another process's batch, a read of the same hive", true, HKEY_CURRENT_USER, "user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset_service();
        ASSERT_EQ(put_string(HKEY_LOCAL_MACHINE, "Software\\Lanes", "v", "machine"), ERROR_SUCCESS);
        ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Lanes", "v", "user"), ERROR_SUCCESS);
        Child batch;
        if (c.batch_in_another_process) {
            batch = start_child([](int from_parent, int to_parent) -> std::string {
                if (QuorvelRegBeginBatch(HKEY_CURRENT_USER) != ERROR_SUCCESS) return "no batch";
                put_string(HKEY_CURRENT_USER, "Software\\Lanes", "b", "batch");
                send_line(to_parent, "begun");
                read_line(from_parent);
                return QuorvelRegEndBatch(HKEY_CURRENT_USER, 1) == ERROR_SUCCESS ? ""
                                                                                 : "not stored";
            });
            ASSERT_EQ(read_line(batch.from_child), "begun");
        } else {
            ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
            ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Lanes", "b", "batch"),
                      ERROR_SUCCESS);
        }

        std::atomic<int> stored{0};
        std::vector<std::thread> writers;
        for (std::size_t w = 0; w < kMostConnectionsPerHive; ++w) {
            writers.emplace_back([&, w] {
                const std::string name = "w" + std::to_string(w);
                if (put_string(HKEY_CURRENT_USER, "Software\\Lanes", name.c_str(), name) ==
                    ERROR_SUCCESS) {
                    ++stored;
                }
            });
        }
        // Long enough for every writer to be waiting for the write lock (the hive's busy wait
        // is ten seconds).
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(get_string(c.read_root, "Software\\Lanes", "v"), c.expected);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        EXPECT_LT(waited.count(), 3000);

        if (c.batch_in_another_process) {
            send_line(batch.to_child, "end");
            EXPECT_EQ(finish_child(batch), "");
        } else {
            ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
        }
        for (std::thread& writer : writers) writer.join();
        EXPECT_EQ(stored.load(), static_cast<int>(kMostConnectionsPerHive));
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Lanes", "b"), "batch");
    }
}

}  // namespace
}  // namespace quorvel::service::testing
