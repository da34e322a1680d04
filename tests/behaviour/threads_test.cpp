// Threads: each has a result text of its own, and a thread that used the library may
// outlive it.
#include <atomic>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "behaviour_fixture.h"
#include "child_process.h"

namespace quorvel::behaviour {
namespace {

using Threads = BehaviourTest;

TEST_F(Threads, EachThreadKeepsSeeingItsOwnText) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    // Two values per thread, so that every round replaces the thread's text; lengths on both
    // sides of the library's 1024-byte buffer.
    const auto text_of = [](int thread, int which) {
        return "thread " + std::to_string(thread) + "/" + std::to_string(which) + " " +
               patterned_text(static_cast<std::size_t>(thread) * 300 + which * 7);
    };
    for (int t = 0; t < kThreads; ++t) {
        for (int which = 0; which < 2; ++which) {
            put_text(base(), ("value " + std::to_string(t) + "/" + std::to_string(which)).c_str(),
                     text_of(t, which));
        }
    }

    std::atomic<int> waiting{kThreads};
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::string names[2] = {"value " + std::to_string(t) + "/0",
                                          "value " + std::to_string(t) + "/1"};
            const std::string expected[2] = {text_of(t, 0), text_of(t, 1)};
            --waiting;
            while (waiting.load() > 0) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                const int which = round % 2;
                const char* text =
                    library.GetValueData(user(), base().c_str(), names[which].c_str());
                if (expected[which] != text) ++mismatches;
                // Other threads read meanwhile; this thread's text must not change under it.
                std::this_thread::yield();
                if (expected[which] != text) ++mismatches;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(Threads, ThreadThatUsedTheLibraryEndsAfterItWasUnloaded) {
    put_text(base(), "value", "read before the unload");
    for (const char* mode : {"exit", "reload", "ended"}) {
        SCOPED_TRACE(mode);
        const ChildOutcome outcome =
            run_child("behaviour_unload_host", {mode, base(), "value", "read before the unload"});
        // Exit codes other than 0 are named in unload_host.cpp.
        EXPECT_TRUE(outcome.exited && outcome.exit_code == 0) << outcome.description;
    }
}

}  // namespace
}  // namespace quorvel::behaviour
