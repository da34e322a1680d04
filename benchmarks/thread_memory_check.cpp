// Resident size of a process whose threads read at once: 1, 8, 32 and 64 threads, each reading
// random values of the 1,000,000-value hive, each count in a fresh process of its own (a run's
// earlier benchmarks have filled this one's heap, and memory a process has touched rarely goes
// back). The size is taken while every thread is still alive, after its last read, and again
// once they have all ended. The same runs give the reads per second at each count.
//
// The reads go through key handles (RegOpenKeyExA, RegQueryValueExA, RegCloseKey), which read
// through the hive's connections and their caches; and, in a second series, by path
// (QuorvelRegQueryValueAt, GetValueData's way), which the hive's read index answers, mapped once
// for the process however many threads read it.
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_run.h"
#include "bench_shape.h"
#include "checks.h"
#include "quorvel.h"
#include "quorvel_registry.h"

namespace quorvel::bench {
namespace {

constexpr std::size_t kHiveValues = 1000000;
// Enough random reads for every thread's share of SQLite's page cache to fill.
constexpr int kReadsPerThread = 20000;
constexpr int kThreadCounts[] = {1, 8, 32, 64};
// What the service may keep for 64 threads reading this hive.
constexpr double kLimitMiB64 = 200;

double resident_mib() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    double kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::strtod(line + 6, nullptr);
    }
    std::fclose(status);
    return kib < 0 ? -1 : kib / 1024.0;
}

struct ChildFigures {
    double resident_mib = -1;  // every thread alive, done reading
    double after_mib = -1;     // every thread ended
    double reads_per_second = 0;
    long wrong = -1;
};

// Runs `threads` readers in a new process: the benchmark itself again, in the mode
// thread_memory_child() serves.
ChildFigures measure_in_child(const std::string& hive_directory, int threads, bool by_path) {
    ChildFigures figures;
    int out[2];
    if (pipe(out) != 0) return figures;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        close(out[0]);
        close(out[1]);
        const std::string count =
            "--thread_memory_child=" + std::to_string(threads) + (by_path ? ":path" : "");
        execl("/proc/self/exe", "quorvel_benchmarks", count.c_str(), hive_directory.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    std::string line;
    char buffer[256];
    for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) {
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (pid > 0) waitpid(pid, &status, 0);
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return figures;
    std::sscanf(line.c_str(), "resident_mib=%lf after_mib=%lf reads_per_second=%lf wrong=%ld",
                &figures.resident_mib, &figures.after_mib, &figures.reads_per_second,
                &figures.wrong);
    return figures;
}

}  // namespace

int thread_memory_child(int threads, bool by_path, const char* hive_directory) {
    setenv("QUORVEL_REGISTRY_DIR", hive_directory, 1);
    std::atomic<long> wrong{0};
    std::atomic<int> done{0};
    std::atomic<bool> go{false};
    std::mutex mutex;
    std::condition_variable measured;
    bool may_end = false;
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&, t] {
            std::minstd_rand random(977u + static_cast<unsigned>(t));
            while (!go.load()) std::this_thread::yield();
            long mistakes = 0;
            for (int i = 0; i < kReadsPerThread; ++i) {
                const std::size_t index = random() % kHiveValues;
                const std::size_t key = index / kValuesPerKey;
                const std::size_t value = index % kValuesPerKey;
                char text[128];
                DWORD size = sizeof text;
                LONG read = ERROR_SUCCESS;
                if (by_path) {
                    read = QuorvelRegQueryValueAt(HKEY_CURRENT_USER, key_path(key).c_str(),
                                                  value_name(value).c_str(), nullptr,
                                                  reinterpret_cast<BYTE*>(text), &size);
                } else {
                    HKEY handle = 0;
                    if (RegOpenKeyExA(HKEY_CURRENT_USER, key_path(key).c_str(), 0, KEY_QUERY_VALUE,
                                      &handle) != ERROR_SUCCESS) {
                        ++mistakes;
                        continue;
                    }
                    read = RegQueryValueExA(handle, value_name(value).c_str(), nullptr, nullptr,
                                            reinterpret_cast<BYTE*>(text), &size);
                    RegCloseKey(handle);
                }
                if (read != ERROR_SUCCESS || size == 0 || text[size - 1] != '\0' ||
                    value_data(key, value) != text) {
                    ++mistakes;
                }
            }
            wrong.fetch_add(mistakes);
            done.fetch_add(1);
            // Stays alive, with whatever its thread keeps, until the size has been taken.
            std::unique_lock<std::mutex> lock(mutex);
            measured.wait(lock, [&] { return may_end; });
        });
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true);
    while (done.load() != threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    const double resident = resident_mib();
    {
        std::lock_guard<std::mutex> lock(mutex);
        may_end = true;
    }
    measured.notify_all();
    for (std::thread& reader : readers) reader.join();
    const double after = resident_mib();
    std::printf("resident_mib=%.1f after_mib=%.1f reads_per_second=%.0f wrong=%ld\n", resident,
                after, static_cast<double>(threads) * kReadsPerThread / spent.count(),
                wrong.load());
    return 0;
}

void check_thread_memory(Scorecard& card) {
    BenchRun& run = BenchRun::get();
    const BenchHive& hive = run.hive(kHiveValues);
    for (const bool by_path : {false, true}) {
        const char* way = by_path ? " by path" : "";
        ChildFigures single;
        ChildFigures eight;
        for (const int threads : kThreadCounts) {
            const ChildFigures figures = measure_in_child(hive.directory(), threads, by_path);
            if (threads == 1) single = figures;
            if (threads == 8) eight = figures;
            const std::string count =
                std::to_string(threads) + (threads == 1 ? " thread" : " threads");
            // By path, the index's pages the reads touched are resident (shared with every other
            // process that maps it, as a page cache's are): bound to what 8 threads hold, plus
            // room.
            const double limit = by_path
                                     ? (eight.resident_mib > 0 ? eight.resident_mib * 1.25 + 16 : 0)
                                     : kLimitMiB64;
            Figure resident("resident size, " + count + " reading 1,000,000 values" + way, 0, "MiB",
                            threads == 64 && limit > 0 ? Bound::kAtMost : Bound::kNone, limit);
            resident.measured = figures.resident_mib > 0 && figures.wrong == 0;
            resident.value = figures.resident_mib;
            if (figures.wrong > 0)
                resident.note = std::to_string(figures.wrong) + " reads were wrong";
            if (figures.after_mib > 0) {
                char after[64];
                std::snprintf(after, sizeof after, "%.1f MiB once the threads have ended",
                              figures.after_mib);
                resident.note += resident.note.empty() ? after : std::string("; ") + after;
            }
            card.add(resident);
            Figure reads("random reads per second, " + count + way, figures.reads_per_second, "/s");
            reads.measured = figures.reads_per_second > 0;
            card.add(reads);
        }
        Figure ratio(std::string("8 threads / 1 thread, random reads") + way + ", throughput", 0,
                     "x");
        ratio.measured = single.reads_per_second > 0 && eight.reads_per_second > 0;
        if (ratio.measured) ratio.value = eight.reads_per_second / single.reads_per_second;
        card.add(ratio);
    }
}

}  // namespace quorvel::bench
