// The writers' queue in front of SQLite's write lock: turns in the order writers came, a batch
// holding its turn to its end, nobody held up by a writer that died holding or waiting, a
// file beside the hive that only the hive's writers can use, and writes that still work when
// any of the queue's calls fails.
#include "writer_queue.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service_control.h"
#include "service_test_support.h"
#include "system_calls.h"

namespace quorvel::service::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Well below kWriterWaitLimit: a wait that reaches it was held up, not served.
constexpr milliseconds kAtOnce{2000};
// Long enough for a thread or process told to queue to be in its wait.
constexpr milliseconds kSettle{100};

class WriterQueueTest : public RegistryTest {
  protected:
    // The user's hive, made by a first write.
    std::string made_hive() {
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", "first"), ERROR_SUCCESS);
        reset_service();
        return user_hive();
    }
    std::string lock_file() const { return user_hive() + kWriteLockSuffix; }
};

// Waits until the hive's writers have drawn `count` tickets in all, as `seen` (attached) sees.
void wait_for_tickets(const WriterQueue& seen, std::uint64_t count) {
    const auto give_up = Clock::now() + kAtOnce * 5;
    while (seen.tickets_drawn() < count && Clock::now() < give_up) {
        std::this_thread::sleep_for(milliseconds(1));
    }
    ASSERT_GE(seen.tickets_drawn(), count);
}

// Holds the queue's turn on one thread while the test's others queue behind it.
struct Turns {
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};

    void take(WriterQueue& queue, int who) {
        ASSERT_EQ(queue.wait_for_turn(), ERROR_SUCCESS);
        ASSERT_TRUE(queue.holds_turn());
        if (inside.fetch_add(1) != 0) overlapped = true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(who);
        }
        std::this_thread::sleep_for(milliseconds(5));
        inside.fetch_sub(1);
        queue.end_turn();
    }
};

// A child that takes its place in the queue and then waits to be killed.
Child queued_child(const std::string& hive, bool report_before_waiting) {
    return start_child([hive, report_before_waiting](int in, int out) -> std::string {
        WriterQueue queue;
        queue.use_hive(hive);
        if (report_before_waiting) send_line(out, "queueing");
        if (queue.wait_for_turn() != ERROR_SUCCESS) return "no turn";
        send_line(out, queue.holds_turn() ? "holding" : "not queued");
        read_line(in);
        return {};
    });
}

TEST_F(WriterQueueTest, TurnsGoInArrivalOrderAndAWriterBackAtOnceQueuesBehindTheOthers) {
    const std::string hive = made_hive();
    WriterQueue first;
    first.use_hive(hive);
    ASSERT_EQ(first.wait_for_turn(), ERROR_SUCCESS);
    ASSERT_TRUE(first.holds_turn());
    Turns turns;
    std::vector<std::thread> waiters;
    const std::uint64_t drawn = first.tickets_drawn();
    for (int who = 1; who <= 3; ++who) {
        waiters.emplace_back([&, who] {
            WriterQueue queue;
            queue.use_hive(hive);
            turns.take(queue, who);
        });
        wait_for_tickets(first, drawn + who);
    }
    // The writer that just ended its turn asks again at once, before any sleeper has woken:
    // SQLite's lock, or a plain mutex, would give it the turn again.
    first.end_turn();
    turns.take(first, 0);
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(turns.order, (std::vector<int>{1, 2, 3, 0}));
    EXPECT_FALSE(turns.overlapped);
}

TEST_F(WriterQueueTest, ABatchHoldsTheTurnUntilItEnds) {
    const std::string hive = made_hive();
    ASSERT_EQ(QuorvelRegBeginBatch(HKEY_CURRENT_USER), ERROR_SUCCESS);
    ASSERT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", "in the batch"), ERROR_SUCCESS);
    std::atomic<bool> ended{false};
    std::atomic<bool> turn_before_end{false};
    std::thread other([&] {
        WriterQueue queue;
        queue.use_hive(hive);
        if (queue.wait_for_turn() == ERROR_SUCCESS && queue.holds_turn() && !ended) {
            turn_before_end = true;
        }
        queue.end_turn();
    });
    std::this_thread::sleep_for(kSettle * 3);
    ended = true;
    ASSERT_EQ(QuorvelRegEndBatch(HKEY_CURRENT_USER, 1), ERROR_SUCCESS);
    other.join();
    EXPECT_FALSE(turn_before_end);
}

TEST_F(WriterQueueTest, AWriterKilledHoldingOrWaitingHoldsUpNobody) {
    const std::string hive = made_hive();
    // Attached, to see the tickets drawn; its turn long enough that the others queue in order
    // however fast this machine's storage syncs.
    WriterQueue seen;
    seen.use_hive(hive);
    ASSERT_EQ(seen.wait_for_turn(), ERROR_SUCCESS);
    std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(seen.end_turn());
    const std::uint64_t drawn = seen.tickets_drawn();
    Child holder = queued_child(hive, false);
    ASSERT_EQ(read_line(holder.from_child), "holding");
    Child waiter = queued_child(hive, true);
    ASSERT_EQ(read_line(waiter.from_child), "queueing");
    wait_for_tickets(seen, drawn + 2);

    // Behind both: the turn comes once both have died, at once.
    std::atomic<bool> killed{false};
    std::atomic<bool> served{false};
    std::atomic<bool> served_before_the_kill{false};
    std::thread behind([&] {
        WriterQueue queue;
        queue.use_hive(hive);
        served = queue.wait_for_turn() == ERROR_SUCCESS && queue.holds_turn();
        served_before_the_kill = !killed;
    });
    wait_for_tickets(seen, drawn + 3);
    std::this_thread::sleep_for(kSettle);
    killed = true;
    kill(waiter.pid, SIGKILL);
    kill(holder.pid, SIGKILL);
    const auto kill_time = Clock::now();
    behind.join();
    EXPECT_TRUE(served);
    EXPECT_LT(Clock::now() - kill_time, kAtOnce);
    EXPECT_FALSE(served_before_the_kill);
    EXPECT_EQ(finish_child(waiter), "child died of signal 9");
    EXPECT_EQ(finish_child(holder), "child died of signal 9");

    // Nothing the dead held is left held: a writer of another process, then writes through
    // the service, go at once.
    const auto start = Clock::now();
    EXPECT_EQ(run_in_child([&]() -> std::string {
                  WriterQueue queue;
                  queue.use_hive(hive);
                  if (queue.wait_for_turn() != ERROR_SUCCESS || !queue.holds_turn()) {
                      return "no turn";
                  }
                  return {};
              }),
              "");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", std::to_string(i)),
                  ERROR_SUCCESS);
    }
    EXPECT_LT(Clock::now() - start, kAtOnce);
}

TEST_F(WriterQueueTest, AProcessKilledInItsBatchHoldsUpNoWriter) {
    made_hive();
    Child batch = start_child([](int in, int out) -> std::string {
        if (QuorvelRegBeginBatch(HKEY_CURRENT_USER) != ERROR_SUCCESS) return "no batch";
        put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", "never stored");
        send_line(out, "in the batch");
        read_line(in);
        return {};
    });
    ASSERT_EQ(read_line(batch.from_child), "in the batch");
    std::thread killer([&] {
        std::this_thread::sleep_for(kSettle * 3);
        kill(batch.pid, SIGKILL);
    });
    const auto start = Clock::now();
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "w", "after"), ERROR_SUCCESS);
    EXPECT_LT(Clock::now() - start, kAtOnce);
    killer.join();
    EXPECT_EQ(finish_child(batch), "child died of signal 9");
    EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Queue", "v"), "first");
}

TEST_F(WriterQueueTest, ABatchClosedFromAnotherThreadIsHandedOnOnceItsThreadEnds) {
    const std::string hive = made_hive();
    // Attached throughout, as another process would be: the state is never set up anew.
    WriterQueue witness;
    witness.use_hive(hive);
    ASSERT_EQ(witness.wait_for_turn(), ERROR_SUCCESS);
    ASSERT_TRUE(witness.end_turn());
    std::atomic<int> step{0};
    std::thread batch([&] {
        QuorvelRegBeginBatch(HKEY_CURRENT_USER);
        put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", "never stored");
        step = 1;
        while (step.load() != 2) std::this_thread::yield();
    });
    while (step.load() != 1) std::this_thread::yield();
    // Closes every connection, the batch's too, from this thread: its turn is not this
    // thread's to end, and stays the batch thread's until that thread ends.
    reset_service();
    step = 2;
    batch.join();
    const auto start = Clock::now();
    EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "w", "after"), ERROR_SUCCESS);
    EXPECT_LT(Clock::now() - start, kAtOnce);
}

// ---- the file beside the hive

TEST_F(WriterQueueTest, TheFileIsMadeForExactlyTheHivesWriters) {
    const std::string hive = made_hive();
    struct Case {
        mode_t hive_mode;
        mode_t expected;
    } cases[] = {{0600, 0600}, {0644, 0600}, {0660, 0660}, {0664, 0660}, {0400, 0}};
    const mode_t old_mask = umask(022);
    for (const Case& c : cases) {
        SCOPED_TRACE("hive mode " + std::to_string(c.hive_mode));
        unlink(lock_file().c_str());
        ASSERT_EQ(chmod(hive.c_str(), c.hive_mode), 0);
        WriterQueue queue;
        queue.use_hive(hive);
        ASSERT_EQ(queue.wait_for_turn(), ERROR_SUCCESS);
        if (c.expected == 0) {
            // Nobody but root may write the hive: root writes it by SQLite's lock alone.
            EXPECT_FALSE(queue.holds_turn());
            EXPECT_FALSE(file_exists(lock_file()));
            continue;
        }
        EXPECT_TRUE(queue.holds_turn());
        EXPECT_EQ(file_mode(lock_file()), c.expected);
    }
    umask(old_mask);
    chmod(hive.c_str(), 0600);
}

TEST_F(WriterQueueTest, MadeByRootForAnotherUsersHiveItIsThatUsersFile) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string hive = made_hive();
    constexpr uid_t kOther = 54321;  // no user needed: only the numbers are compared
    ASSERT_EQ(chown(hive.c_str(), kOther, kOther), 0);
    unlink(lock_file().c_str());
    WriterQueue queue;
    queue.use_hive(hive);
    ASSERT_EQ(queue.wait_for_turn(), ERROR_SUCCESS);
    EXPECT_TRUE(queue.holds_turn());
    struct stat info {};
    ASSERT_EQ(lstat(lock_file().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, kOther);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(WriterQueueTest, AnythingButTheHiveWritersOwnFileIsNeverUsed) {
    const std::string hive = made_hive();
    TempDir elsewhere;
    const std::string target = elsewhere.file("target");
    struct Case {
        const char* label;
        bool needs_root;
        std::function<void(const std::string& at)> plant;
    } cases[] = {
        {"a link to a file of the user's", false,
         [&](const std::string& at) {
             write_file(target, "kept", 0600);
             ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0);
         }},
        {"a link to nowhere", false,
         [&](const std::string& at) { ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0); }},
        {"a file others may read", false, [](const std::string& at) { write_file(at, "", 0644); }},
        {"a second name of another file", false,
         [&](const std::string& at) {
             write_file(target, "kept", 0600);
             ASSERT_EQ(link(target.c_str(), at.c_str()), 0);
         }},
        {"a folder", false, [](const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }},
        {"a pipe", false, [](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
        {"another user's file", true,
         [](const std::string& at) {
             write_file(at, "", 0600);
             ASSERT_EQ(chown(at.c_str(), 54321, 54321), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.needs_root && geteuid() != 0) continue;
        std::filesystem::remove_all(lock_file());
        std::filesystem::remove_all(target);
        c.plant(lock_file());
        const std::string target_before = file_exists(target) ? read_file(target) : "<none>";
        reset_service();

        WriterQueue queue;
        queue.use_hive(hive);
        EXPECT_EQ(queue.wait_for_turn(), ERROR_SUCCESS);
        EXPECT_FALSE(queue.holds_turn());
        EXPECT_FALSE(queue.attached());
        queue.end_turn();
        // Writes go on, ordered by SQLite's lock alone.
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", c.label), ERROR_SUCCESS);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Queue", "v"), c.label);
        EXPECT_EQ(file_exists(target) ? read_file(target) : "<none>", target_before);
    }
}

TEST_F(WriterQueueTest, AStateLeftByACrashedMachineOrOfAnotherBuildIsNoHindrance) {
    const std::string hive = made_hive();
    // The file as a crash of the machine leaves it: mutexes held by a thread that no longer
    // exists, which no kernel marked as abandoned. Nobody is attached, so the first writer
    // sets the state up anew and writes at once.
    Child holder = queued_child(hive, false);
    ASSERT_EQ(read_line(holder.from_child), "holding");
    write_file(lock_file() + ".crashed", read_file(lock_file()), 0600);
    kill(holder.pid, SIGKILL);
    EXPECT_EQ(finish_child(holder), "child died of signal 9");
    ASSERT_EQ(rename((lock_file() + ".crashed").c_str(), lock_file().c_str()), 0);
    const auto start = Clock::now();
    WriterQueue after_crash;
    after_crash.use_hive(hive);
    ASSERT_EQ(after_crash.wait_for_turn(), ERROR_SUCCESS);
    EXPECT_TRUE(after_crash.holds_turn());
    EXPECT_LT(Clock::now() - start, kAtOnce);

    // Attached meanwhile, a state it does not know (another build's) is left alone by others.
    {
        const int fd = open(lock_file().c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        const std::uint32_t other_layout = 99;
        ASSERT_EQ(pwrite(fd, &other_layout, sizeof other_layout, 4), 4);
        close(fd);
    }
    after_crash.end_turn();
    WriterQueue other_build;
    other_build.use_hive(hive);
    EXPECT_EQ(other_build.wait_for_turn(), ERROR_SUCCESS);
    EXPECT_FALSE(other_build.attached());
}

// ---- failing calls

// The calls the queue makes, failed for its file alone: the hive's own files go on as ever.
int g_lock_fd = -1;
int g_fail_errno = 0;
enum class Failing { kNone, kOpen, kFileLock, kMap, kMutexLock };
Failing g_failing = Failing::kNone;

bool is_lock_file(const char* path) {
    const std::string name(path);
    const std::string suffix = kWriteLockSuffix;
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

void install_failures() {
    SystemCalls& calls = system_calls();
    calls.open = [](const char* path, int flags, mode_t mode) {
        if (!is_lock_file(path)) return ::open(path, flags, mode);
        if (g_failing == Failing::kOpen) {
            errno = g_fail_errno;
            return -1;
        }
        g_lock_fd = ::open(path, flags, mode);
        return g_lock_fd;
    };
    calls.fcntl_lock = [](int fd, int command, struct flock* lock) {
        if (fd == g_lock_fd && g_failing == Failing::kFileLock) {
            errno = g_fail_errno;
            return -1;
        }
        return ::fcntl(fd, command, lock);
    };
    calls.mmap = [](void* address, size_t size, int protection, int flags, int fd, off_t offset) {
        if (fd == g_lock_fd && g_failing == Failing::kMap) {
            errno = g_fail_errno;
            return MAP_FAILED;
        }
        return ::mmap(address, size, protection, flags, fd, offset);
    };
    calls.mutex_timedlock = [](pthread_mutex_t* mutex, const struct timespec* deadline) {
        if (g_failing == Failing::kMutexLock) return g_fail_errno;
        return ::pthread_mutex_timedlock(mutex, deadline);
    };
}

class WriterQueueFaultTest : public WriterQueueTest {
  protected:
    void TearDown() override {
        reset_system_calls();
        g_failing = Failing::kNone;
        g_lock_fd = -1;
        WriterQueueTest::TearDown();
    }
};

TEST_F(WriterQueueFaultTest, AFailingCallOfTheQueueLeavesWritesToSqlitesLock) {
    made_hive();
    struct Case {
        const char* label;
        Failing failing;
        int error;
        LONG expected;  // of the write while the call fails
    } cases[] = {
        {"the file cannot be opened", Failing::kOpen, EACCES, ERROR_SUCCESS},
        {"the file cannot be locked", Failing::kFileLock, EIO, ERROR_SUCCESS},
        {"the file cannot be mapped", Failing::kMap, ENOMEM, ERROR_SUCCESS},
        {"a mutex cannot be taken", Failing::kMutexLock, EINVAL, ERROR_SUCCESS},
        // The turn did not come in time: the write fails as a busy hive does, storing nothing.
        {"the wait times out", Failing::kMutexLock, ETIMEDOUT, ERROR_REGISTRY_IO_FAILED},
    };
    install_failures();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        g_failing = c.failing;
        g_fail_errno = c.error;
        reset_service();
        const std::string before = get_string(HKEY_CURRENT_USER, "Software\\Queue", "v");
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", c.label), c.expected);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Queue", "v"),
                  c.expected == ERROR_SUCCESS ? std::string(c.label) : before);
        // Lifted: the next connection queues, and writes.
        g_failing = Failing::kNone;
        reset_service();
        EXPECT_EQ(put_string(HKEY_CURRENT_USER, "Software\\Queue", "v", "lifted"), ERROR_SUCCESS);
        EXPECT_EQ(get_string(HKEY_CURRENT_USER, "Software\\Queue", "v"), "lifted");
    }
}

}  // namespace
}  // namespace quorvel::service::testing
