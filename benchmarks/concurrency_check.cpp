// Eight threads, then eight processes, reading and writing at once through the exports.
//
// Each worker owns one counter and raises it kRounds times (read it, check it is what the
// worker last wrote, write the next number durably), and between its writes reads the other
// workers' counters, which must be whole numbers that never go back. At the end every counter
// must stand at kRounds: a write that returned 1 and then went missing shows there. The same
// work by one thread (one process) gives the throughput the eight are set against.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "checks.h"
#include "quorvel.h"

namespace quorvel::bench {
namespace {

constexpr int kWorkers = 8;
constexpr int kRounds = 60;
constexpr int kReadsPerRound = 20;
constexpr const char* kCounters = "Software\\Bench\\Counters";

std::string counter_name(int worker) {
    return "worker" + std::to_string(worker);
}

struct Outcome {
    long operations = 0;
    std::string failure;  // the first thing that went wrong, if anything did
};

// A counter's text as a number; -1 when it is not a whole number.
long parse(const char* text) {
    if (*text == '\0') return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' ? value : -1;
}

// What one worker does. `workers` is how many take part, so readers look only at counters
// that someone raises.
Outcome work(int self, int workers, unsigned seed) {
    Outcome outcome;
    const std::uint32_t user = GetReservedKey(1);
    const std::string own = counter_name(self);
    std::vector<long> seen(static_cast<std::size_t>(workers), 0);
    std::minstd_rand random(seed);
    auto fail = [&](const std::string& what) {
        if (outcome.failure.empty()) outcome.failure = own + ": " + what;
    };
    for (int round = 1; round <= kRounds && outcome.failure.empty(); ++round) {
        const long mine = parse(GetValueData(user, kCounters, own.c_str()));
        if (mine != round - 1) {
            fail("read " + std::to_string(mine) + " where it wrote " + std::to_string(round - 1));
        }
        if (SetValueData(user, kCounters, own.c_str(), std::to_string(round).c_str()) != 1) {
            fail("SetValueData gave 0");
        }
        outcome.operations += 2;
        for (int i = 0; i < kReadsPerRound; ++i) {
            const int other = static_cast<int>(random() % static_cast<unsigned>(workers));
            const long value = parse(GetValueData(user, kCounters, counter_name(other).c_str()));
            auto& last = seen[static_cast<std::size_t>(other)];
            if (value < last || value > kRounds) {
                fail("saw " + counter_name(other) + " at " + std::to_string(value) + " after " +
                     std::to_string(last));
            }
            last = value;
            ++outcome.operations;
        }
    }
    return outcome;
}

bool reset_counters(int workers) {
    const std::uint32_t user = GetReservedKey(1);
    for (int w = 0; w < workers; ++w) {
        if (SetValueData(user, kCounters, counter_name(w).c_str(), "0") != 1) return false;
    }
    return true;
}

long counters_short(int workers) {
    const std::uint32_t user = GetReservedKey(1);
    long short_by = 0;
    for (int w = 0; w < workers; ++w) {
        const long value = parse(GetValueData(user, kCounters, counter_name(w).c_str()));
        if (value != kRounds) ++short_by;
    }
    return short_by;
}

struct Measured {
    double operations_per_second = 0;
    std::string failure;
};

Measured in_threads(int workers) {
    std::vector<Outcome> outcomes(static_cast<std::size_t>(workers));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            // Opens the hive before the clock starts.
            GetValueData(GetReservedKey(1), kCounters, counter_name(w).c_str());
            ready.fetch_add(1);
            while (!go.load()) std::this_thread::yield();
            outcomes[static_cast<std::size_t>(w)] = work(w, workers, 1234u + w);
        });
    }
    while (ready.load() != workers) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    Measured measured;
    long operations = 0;
    for (const Outcome& outcome : outcomes) {
        operations += outcome.operations;
        if (measured.failure.empty()) measured.failure = outcome.failure;
    }
    measured.operations_per_second = static_cast<double>(operations) / spent.count();
    return measured;
}

Measured in_processes(int workers) {
    struct ChildPipe {
        pid_t pid;
        int ready;   // the child writes one byte when its connection is open
        int go;      // the parent closes it to start every child at once
        int report;  // the child's operations, or its failure
    };
    std::vector<ChildPipe> children;
    std::fflush(nullptr);
    for (int w = 0; w < workers; ++w) {
        int ready[2], go[2], report[2];
        if (pipe(ready) != 0 || pipe(go) != 0 || pipe(report) != 0) std::abort();
        const pid_t pid = fork();
        if (pid == 0) {
            // The parent's ends for the children before this one: held here, they would keep
            // those children from ever seeing their start.
            for (const ChildPipe& earlier : children) {
                close(earlier.ready);
                close(earlier.go);
                close(earlier.report);
            }
            close(ready[0]);
            close(go[1]);
            close(report[0]);
            GetValueData(GetReservedKey(1), kCounters, counter_name(w).c_str());
            char byte = 1;
            if (write(ready[1], &byte, 1) != 1) _exit(3);
            while (read(go[0], &byte, 1) > 0) {
            }
            const Outcome outcome = work(w, workers, 4321u + w);
            const std::string line = outcome.failure.empty()
                                         ? "ok " + std::to_string(outcome.operations)
                                         : "fail " + outcome.failure;
            if (write(report[1], line.data(), line.size()) < 0) _exit(4);
            _exit(0);
        }
        close(ready[1]);
        close(go[0]);
        close(report[1]);
        children.push_back({pid, ready[0], go[1], report[0]});
    }
    for (const ChildPipe& child : children) {
        char byte = 0;
        if (read(child.ready, &byte, 1) != 1) std::abort();
        close(child.ready);
    }
    const auto start = std::chrono::steady_clock::now();
    for (const ChildPipe& child : children) close(child.go);
    Measured measured;
    long operations = 0;
    for (const ChildPipe& child : children) {
        std::string line;
        char buffer[256];
        for (ssize_t n; (n = read(child.report, buffer, sizeof buffer)) > 0;) {
            line.append(buffer, static_cast<std::size_t>(n));
        }
        close(child.report);
        int status = 0;
        waitpid(child.pid, &status, 0);
        if (line.rfind("ok ", 0) == 0) {
            operations += std::atol(line.c_str() + 3);
        } else if (measured.failure.empty()) {
            measured.failure = line.empty() ? "a child died without reporting" : line.substr(5);
        }
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    measured.operations_per_second = static_cast<double>(operations) / spent.count();
    return measured;
}

void scenario(Scorecard& card, const char* what, Measured (*run)(int)) {
    Measured single;
    long single_short = kWorkers;
    if (reset_counters(1)) {
        single = run(1);
        single_short = counters_short(1);
    }
    Measured many;
    long many_short = kWorkers;
    if (reset_counters(kWorkers)) {
        many = run(kWorkers);
        many_short = counters_short(kWorkers);
    }
    const std::string name = std::string("8 ") + what;
    Figure failures(name + ": failed calls or wrong values seen", 0, "", Bound::kAtMost, 0);
    const std::string failure = !many.failure.empty() ? many.failure : single.failure;
    failures.value = failure.empty() ? 0 : 1;
    failures.note = failure;
    card.add(failures);
    card.add(Figure(name + ": counters short of their writes (lost updates)",
                    static_cast<double>(many_short + single_short), "", Bound::kAtMost, 0));
    card.add(Figure(name + ": operations per second", many.operations_per_second, "/s",
                    Bound::kNone, 0));
    Figure ratio(name + " / 1, throughput", 0, "x");
    ratio.measured = single.operations_per_second > 0;
    if (ratio.measured) ratio.value = many.operations_per_second / single.operations_per_second;
    card.add(ratio);
}

}  // namespace

void check_concurrency(Scorecard& card) {
    BenchRun& run = BenchRun::get();
    run.activate(run.scratch());
    scenario(card, "threads", in_threads);
    scenario(card, "processes", in_processes);
}

}  // namespace quorvel::bench
