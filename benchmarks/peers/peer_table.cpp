// quorvel beside the stores a Linux user would pick instead (peer_stores.h), one table.
//
// Every row times the same work on each store in interleaved rounds in this one process
// (the order of the stores rotating from round to round, so a slow moment of the machine
// falls on all alike) and gives each store's median over the rounds, and its ratio to
// quorvel's. "n/a" where a store cannot do the work (dconf writes through a D-Bus service;
// a map is not shared between processes).
//
//   quorvel_peer_benchmarks [DIR]     (a new folder below /tmp when not given; removed after)
//   quorvel_peer_benchmarks --writes [DIR]   the write rows alone, of 1,000 values
//   quorvel_peer_benchmarks --reads [DIR]    the warm and uniform read rows alone, of 1,000
//                                             and 100,000 values
//   quorvel_peer_benchmarks --warm-loop READS [DIR]   quorvel's warm read alone, READS times,
//                                             for a profiler, with the time per read at the end
//
// The same program, started again by itself, is the other process of the rows that need one
// (--writer, --burst, --cold).
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_hive.h"
#include "bench_run.h"
#include "peer_ops.h"
#include "quorvel.h"
#include "read_patterns.h"

namespace quorvel::bench::peers {
namespace {

using Clock = std::chrono::steady_clock;
const char* const kStores[] = {"quorvel", "sqlite", "lmdb", "dconf", "map"};
constexpr int kStoreCount = 5;
constexpr const char* kOtherPath = "Software\\Bench\\Elsewhere";
double timed = 0;  // what the first-read row's operations timed of themselves

double ns_since(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

// One row: each store's figure, or none where it cannot take part.
struct Row {
    std::string what;
    std::string unit;
    double value[kStoreCount] = {};
    bool present[kStoreCount] = {};
};
std::vector<Row> rows;

void print_table() {
    std::printf("\n%-52s %-6s", "peers: row (each store's median; x = store / quorvel)", "unit");
    for (const char* store : kStores) std::printf(" %18s", store);
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("%-52s %-6s", row.what.c_str(), row.unit.c_str());
        for (int s = 0; s < kStoreCount; ++s) {
            char cell[48] = "n/a";
            if (row.present[s]) {
                const double v = row.value[s];
                char number[24];
                std::snprintf(number, sizeof number, v >= 1000 ? "%.0f" : "%.3g", v);
                if (s == 0 || !row.present[0] || row.value[0] == 0) {
                    std::snprintf(cell, sizeof cell, "%s", number);
                } else {
                    std::snprintf(cell, sizeof cell, "%s (%.2fx)", number, v / row.value[0]);
                }
            }
            std::printf(" %18s", cell);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// An operation on the ith element of a row's sequence; null where the store does not take part.
using Op = std::function<bool(std::size_t)>;

// Medians of time per operation over `rounds` rounds of `per_round` operations each.
Row interleave(const std::string& what, Op (&ops)[kStoreCount], std::size_t per_round, int rounds,
               double scale = 1.0, const char* unit = "ns") {
    Row row{what, unit};
    std::vector<double> per_op[kStoreCount];
    std::size_t next[kStoreCount] = {};
    bool failed[kStoreCount] = {};
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < kStoreCount; ++turn) {
            const int s = (turn + round) % kStoreCount;
            if (!ops[s]) continue;
            const auto start = Clock::now();
            for (std::size_t i = 0; i < per_round; ++i) failed[s] |= !ops[s](next[s]++);
            per_op[s].push_back(ns_since(start) / double(per_round) / scale);
        }
    }
    for (int s = 0; s < kStoreCount; ++s) {
        if (!ops[s]) continue;
        if (failed[s]) {
            std::fprintf(stderr, "peers: %s: %s failed an operation\n", what.c_str(), kStores[s]);
            continue;
        }
        row.present[s] = true;
        row.value[s] = median(per_op[s]);
    }
    return row;
}

// ---- reads

void read_rows(PeerSet& set, const std::string& label, const std::vector<std::size_t>& indices,
               std::size_t per_round) {
    set.activate();
    const std::uint32_t user = GetReservedKey(1);
    std::vector<HostRef> host;
    std::vector<std::string> keys, paths;
    for (std::size_t index : indices) {
        host.push_back(set.host(index));
        keys.push_back(set.entries[index].key);
        paths.push_back(dconf_path(set.entries[index].key));
    }
    const std::size_t n = indices.size();
    std::string out;
    Op ops[kStoreCount] = {
        [&](std::size_t i) {
            const HostRef& ref = host[i % n];
            return *GetValueData(user, ref.path.c_str(), ref.name.c_str()) != '\0';
        },
        [&](std::size_t i) { return set.sqlite->get(keys[i % n], out); },
        [&](std::size_t i) { return set.lmdb->get(keys[i % n], out); },
        set.dconf ? Op([&](std::size_t i) { return set.dconf->get(paths[i % n], out); }) : Op(),
        [&](std::size_t i) { return set.map->get(keys[i % n], out); },
    };
    // One pass first, so that every store starts warm.
    for (Op& op : ops) {
        for (std::size_t i = 0; op && i < std::min<std::size_t>(n, 20000); ++i) op(i);
    }
    rows.push_back(interleave(label, ops, per_round, 9));
}

// ---- the other process

// A helper process, this program started again, talked to by lines.
class Helper {
  public:
    explicit Helper(const std::vector<std::string>& arguments) {
        int to_child[2], from_child[2];
        // Close-on-exec, so that no other helper holds this one's pipes open.
        if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
        std::vector<char*> argv;
        static char self[] = "/proc/self/exe";
        argv.push_back(self);
        for (const std::string& argument : arguments) {
            argv.push_back(const_cast<char*>(argument.c_str()));
        }
        argv.push_back(nullptr);
        // Spawned, not forked: a fork of this process, which holds a million values in every
        // store, would charge the copy of its page tables to the cold process's CPU time.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::fflush(nullptr);
        if (posix_spawn(&pid_, self, &actions, nullptr, argv.data(), environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        close(to_child[0]);
        close(from_child[1]);
        in_ = fdopen(to_child[1], "w");
        out_ = fdopen(from_child[0], "r");
    }
    ~Helper() {
        if (in_) std::fclose(in_);
        if (out_) std::fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    Helper(const Helper&) = delete;
    Helper& operator=(const Helper&) = delete;

    // Sends a line, returns the answer's line.
    std::string ask(const std::string& line) {
        std::fprintf(in_, "%s\n", line.c_str());
        std::fflush(in_);
        return answer();
    }
    std::string answer() {
        char buffer[1 << 16];
        if (!std::fgets(buffer, sizeof buffer, out_)) return {};
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

  private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    FILE* out_ = nullptr;
};

void open_stores(const std::string& peers, const std::string& hive, Opened& opened,
                 const std::string& which) {
    use_registry_folder(hive);
    if (which == "sqlite" || which == "all") {
        opened.sqlite = std::make_unique<SqliteKv>(peers + "/kv.sqlite");
    }
    if (which == "lmdb" || which == "all") opened.lmdb = std::make_unique<LmdbKv>(peers + "/lmdb");
}

// --writer PEERS HIVE: on "STORE N", commits an unrelated write in that store, answers "ok".
int writer_main(const std::string& peers, const std::string& hive) {
    Opened opened;
    open_stores(peers, hive, opened, "all");
    const std::uint32_t user = GetReservedKey(1);
    std::string store;
    unsigned long n = 0;
    while (std::cin >> store >> n) {
        const std::string text = durable_text(n);
        bool ok = false;
        if (store == "quorvel") ok = SetValueData(user, kOtherPath, "Poke", text.c_str()) == 1;
        if (store == "sqlite") ok = opened.sqlite->set("elsewhere\\poke", text);
        if (store == "lmdb") ok = opened.lmdb->set("elsewhere\\poke", text);
        std::cout << (ok ? "ok" : "fail") << std::endl;
    }
    return 0;
}

// --burst STORE PEERS HIVE WORKER COUNT: waits for a line, makes COUNT durable writes, prints
// each one's microseconds.
int burst_main(const std::string& store, const std::string& peers, const std::string& hive,
               std::size_t worker, std::size_t count) {
    Opened opened;
    open_stores(peers, hive, opened, store);
    Writer writer(store, worker, &opened);
    writer.write(1);  // opens the connection before the start
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    std::ostringstream out;
    for (std::size_t i = 0; i < count; ++i) {
        const auto start = Clock::now();
        if (!writer.write(1000 * worker + i + 2)) return 1;
        out << ns_since(start) / 1e3 << ' ';
    }
    std::cout << out.str() << std::endl;
    return 0;
}

long long write_bytes_so_far() {
    std::ifstream io("/proc/self/io");
    std::string field;
    long long value = 0;
    while (io >> field >> value) {
        if (field == "write_bytes:") return value;
    }
    return -1;
}

// --cold STORE PEERS HIVE INDEX: opens the store, reads one value, prints the bytes this
// process had the disk write, exits.
int cold_main(const std::string& store, const std::string& peers, const std::string& hive,
              std::size_t index) {
    const long long before = write_bytes_so_far();
    std::string out;
    bool ok = false;
    const std::string key = folded_key(index);
    if (store == "quorvel") {
        use_registry_folder(hive);
        const HostRef ref = host_ref(index);
        ok = *GetValueData(GetReservedKey(1), ref.path.c_str(), ref.name.c_str()) != '\0';
    } else if (store == "sqlite") {
        ok = SqliteKv(peers + "/kv.sqlite").get(key, out);
    } else if (store == "lmdb") {
        ok = LmdbKv(peers + "/lmdb").get(key, out);
    } else if (store == "dconf") {
        ok = DconfDb(peers + "/dconf").get(dconf_path(key), out);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
    const double cpu_us = us(usage.ru_utime) + us(usage.ru_stime);
    // The write-back of pages a reader dirtied shows only once they reach the disk; the sync
    // comes after the CPU time is taken, as it flushes the whole machine's.
    sync();
    if (!ok) {
        std::cout << "-1" << std::endl;
    } else {
        std::cout << cpu_us << ' ' << write_bytes_so_far() - before << std::endl;
    }
    return ok ? 0 : 1;
}

// ---- rows that need another process

void first_read_after_commit(PeerSet& set) {
    BenchRun& run = BenchRun::get();
    run.activate(run.hive(set.values));
    Helper writer({"--writer", set.directory, set.hive_directory});
    const std::uint32_t user = GetReservedKey(1);
    const std::vector<std::size_t> indices = uniform_indices(set.values, 1000, 7);
    std::string out;
    unsigned long n = 0;
    auto poke = [&](const char* store) {
        return writer.ask(std::string(store) + " " + std::to_string(++n)) == "ok";
    };
    Op ops[kStoreCount] = {
        [&](std::size_t i) {
            if (!poke("quorvel")) return false;
            const HostRef ref = host_ref(indices[i % indices.size()]);
            const auto start = Clock::now();
            const bool ok = *GetValueData(user, ref.path.c_str(), ref.name.c_str()) != '\0';
            timed += ns_since(start);
            return ok;
        },
        [&](std::size_t i) {
            if (!poke("sqlite")) return false;
            const std::string& key = set.entries[indices[i % indices.size()]].key;
            const auto start = Clock::now();
            const bool ok = set.sqlite->get(key, out);
            timed += ns_since(start);
            return ok;
        },
        [&](std::size_t i) {
            if (!poke("lmdb")) return false;
            const std::string& key = set.entries[indices[i % indices.size()]].key;
            const auto start = Clock::now();
            const bool ok = set.lmdb->get(key, out);
            timed += ns_since(start);
            return ok;
        },
        nullptr,
        nullptr,
    };
    // Only the read is timed: interleave() times the poke too, so time here and report that.
    std::vector<double> per_op[kStoreCount];
    for (int round = 0; round < 9; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            const int s = (turn + round) % 3;
            timed = 0;
            for (std::size_t i = 0; i < 50; ++i) {
                if (!ops[s](round * 50 + i)) std::fprintf(stderr, "peers: a poke failed\n");
            }
            per_op[s].push_back(timed / 50);
        }
    }
    Row row{"first read after another process's commit, " + std::to_string(set.values), "ns"};
    for (int s = 0; s < 3; ++s) {
        row.present[s] = true;
        row.value[s] = median(per_op[s]);
    }
    rows.push_back(row);
}

// ---- durable writes

void durable_writes(PeerSet& set) {
    BenchRun& run = BenchRun::get();
    run.activate(run.hive(set.values));
    Opened opened;
    opened.sqlite = std::move(set.sqlite);
    opened.lmdb = std::move(set.lmdb);
    Writer host("quorvel", 0, &opened), sqlite("sqlite", 0, &opened), lmdb("lmdb", 0, &opened);
    std::uint64_t n = 1;
    Op ops[kStoreCount] = {
        [&](std::size_t) { return host.write(++n); },
        [&](std::size_t) { return sqlite.write(++n); },
        [&](std::size_t) { return lmdb.write(++n); },
        nullptr,
        nullptr,
    };
    rows.push_back(interleave("durable write that changes the value, " + std::to_string(set.values),
                              ops, 20, 15, 1e3, "us"));
    set.sqlite = std::move(opened.sqlite);
    set.lmdb = std::move(opened.lmdb);
}

void concurrent_writes(PeerSet& set, bool processes) {
    constexpr std::size_t kWorkers = 8, kWrites = 40;
    BenchRun& run = BenchRun::get();
    run.activate(run.hive(set.values));
    std::vector<double> latencies[3];
    double busy_ns[3] = {};  // from the first write's start to the last one's end, summed
    for (int round = 0; round < 3; ++round) {
        for (int turn = 0; turn < 3; ++turn) {
            const int s = (turn + round) % 3;
            const std::string store = kStores[s];
            if (processes) {
                std::vector<std::unique_ptr<Helper>> helpers;
                for (std::size_t w = 0; w < kWorkers; ++w) {
                    helpers.push_back(std::make_unique<Helper>(std::vector<std::string>{
                        "--burst", store, set.directory, set.hive_directory, std::to_string(w),
                        std::to_string(kWrites)}));
                }
                for (auto& helper : helpers) helper->answer();
                std::vector<std::thread> go;
                std::vector<std::string> lines(kWorkers);
                const auto start = Clock::now();
                for (std::size_t w = 0; w < kWorkers; ++w) {
                    go.emplace_back([&, w] { lines[w] = helpers[w]->ask("go"); });
                }
                for (std::thread& thread : go) thread.join();
                busy_ns[s] += ns_since(start);
                for (const std::string& line : lines) {
                    std::istringstream in(line);
                    for (double us; in >> us;) latencies[s].push_back(us);
                }
            } else {
                std::vector<Opened> opened(kWorkers);
                std::vector<std::unique_ptr<Writer>> writers;
                for (std::size_t w = 0; w < kWorkers; ++w) {
                    if (store == "sqlite") {
                        opened[w].sqlite = std::make_unique<SqliteKv>(set.sqlite_file());
                    }
                    if (store == "lmdb") opened[w].lmdb.reset();
                    writers.push_back(std::make_unique<Writer>(store, w, &opened[w]));
                }
                // One LMDB environment per process: the threads share this set's.
                Opened shared;
                shared.lmdb = std::move(set.lmdb);
                if (store == "lmdb") {
                    for (auto& writer : writers) writer->opened = &shared;
                }
                std::vector<std::vector<double>> mine(kWorkers);
                std::vector<std::thread> threads;
                // Each thread opens its connection with a first write before the start, as
                // the processes do: the rows time writes, not a thread's first call.
                std::atomic<std::size_t> ready{0};
                std::atomic<bool> go{false};
                for (std::size_t w = 0; w < kWorkers; ++w) {
                    threads.emplace_back([&, w] {
                        if (!writers[w]->write(100000 * (round + 1) + 1000 * w + 999)) {
                            std::fprintf(stderr, "peers: a threaded write failed\n");
                        }
                        ++ready;
                        while (!go.load()) std::this_thread::yield();
                        for (std::size_t i = 0; i < kWrites; ++i) {
                            const auto start = Clock::now();
                            if (!writers[w]->write(100000 * (round + 1) + 1000 * w + i)) {
                                std::fprintf(stderr, "peers: a threaded write failed\n");
                            }
                            mine[w].push_back(ns_since(start) / 1e3);
                        }
                    });
                }
                while (ready.load() != kWorkers) std::this_thread::yield();
                const auto start = Clock::now();
                go.store(true);
                for (std::thread& thread : threads) thread.join();
                busy_ns[s] += ns_since(start);
                set.lmdb = std::move(shared.lmdb);
                for (auto& list : mine)
                    latencies[s].insert(latencies[s].end(), list.begin(), list.end());
            }
        }
    }
    const char* how = processes ? "8 processes" : "8 threads";
    Row p50{std::string(how) + " writing, p50 latency", "us"};
    Row p99{std::string(how) + " writing, p99 latency", "us"};
    // Wall time per write of all eight together: the inverse of their throughput (the
    // processes' start-up is not in it: they are ready before the start).
    Row per_write{std::string(how) + " writing, wall time per write", "us"};
    for (int s = 0; s < 3; ++s) {
        p50.present[s] = p99.present[s] = per_write.present[s] =
            latencies[s].size() == 3 * kWorkers * kWrites;
        p50.value[s] = percentile(latencies[s], 0.5);
        p99.value[s] = percentile(latencies[s], 0.99);
        per_write.value[s] = busy_ns[s] / 1e3 / (3 * kWorkers * kWrites);
        if (s == 0 && p50.present[s]) {
            // The spread behind the two rows, for looking into a tail.
            std::fprintf(stderr, "peers: %s writing, quorvel's latency p10/p50/p90/p99/max:", how);
            for (double q : {0.1, 0.5, 0.9, 0.99, 1.0}) {
                std::fprintf(stderr, " %.0f", percentile(latencies[s], q));
            }
            std::fprintf(stderr, " us\n");
        }
    }
    rows.push_back(p50);
    rows.push_back(p99);
    rows.push_back(per_write);
}

void cold_process(PeerSet& set) {
    std::vector<double> cpu[kStoreCount], bytes[kStoreCount];
    for (int round = 0; round < 7; ++round) {
        for (int turn = 0; turn < 4; ++turn) {
            const int s = (turn + round) % 4;
            Helper cold({"--cold", kStores[s], set.directory, set.hive_directory,
                         std::to_string(set.values / 3)});
            std::istringstream answer(cold.answer());
            double us = -1, written = -1;
            answer >> us >> written;
            if (us < 0 || written < 0) {
                std::fprintf(stderr, "peers: a cold %s read failed\n", kStores[s]);
                continue;
            }
            cpu[s].push_back(us);
            bytes[s].push_back(written);
        }
    }
    Row time{"cold process: start, read one value; CPU, " + std::to_string(set.values), "us"};
    Row disk{"cold process that only reads: bytes it wrote to disk", "B"};
    for (int s = 0; s < 4; ++s) {
        time.present[s] = disk.present[s] = cpu[s].size() == 7;
        time.value[s] = median(cpu[s]);
        disk.value[s] = median(bytes[s]);
    }
    rows.push_back(time);
    rows.push_back(disk);
}

// Only the write rows, of the smallest set: what a change to the write path is measured by.
int write_rows_main(const std::string& directory) {
    BenchRun::get().set_directory(directory);
    PeerSet set(directory + "/peers-1000", 1000);
    durable_writes(set);
    concurrent_writes(set, false);
    concurrent_writes(set, true);
    print_table();
    return 0;
}

// Every store's files in the run's folder.
void use_run_directory(const std::string& directory) {
    BenchRun::get().set_directory(directory);
    // dconf's client reads these once: a folder of this run's, never the user's own.
    DconfDb::use_directory(directory + "/dconf-home");
    std::filesystem::create_directories(directory + "/dconf-home/runtime");
    std::filesystem::permissions(directory + "/dconf-home/runtime",
                                 std::filesystem::perms::owner_all);
}

// Only the read rows the call path decides (the value found in the index at once), of a small
// and a large set: what a change to the read path is measured by.
int read_rows_main(const std::string& directory) {
    use_run_directory(directory);
    for (std::size_t values : {std::size_t(1000), std::size_t(100000)}) {
        PeerSet set(directory + "/peers-" + std::to_string(values), values);
        read_rows(set, "warm single value, " + std::to_string(values), warm_indices(values, 1000),
                  2000);
        read_rows(set, "uniform random reads, " + std::to_string(values),
                  uniform_indices(values, 200000, 11), 5000);
    }
    print_table();
    return 0;
}

// quorvel's warm read of the 1,000-value set and nothing else, for `perf record`.
int warm_loop_main(std::uint64_t reads, const std::string& directory) {
    use_run_directory(directory);
    PeerSet set(directory + "/peers-1000", 1000);
    set.activate();
    const std::uint32_t user = GetReservedKey(1);
    const HostRef ref = set.host(warm_indices(1000, 1).front());
    // In batches, so that the fastest batch can be told too: the machine's noise only slows.
    constexpr std::uint64_t kBatches = 20;
    bool failed = false;
    double fastest = 0;
    const auto start = Clock::now();
    for (std::uint64_t batch = 0; batch < kBatches; ++batch) {
        const auto batch_start = Clock::now();
        const std::uint64_t count = reads / kBatches;
        for (std::uint64_t i = 0; i < count; ++i) {
            failed |= *GetValueData(user, ref.path.c_str(), ref.name.c_str()) == '\0';
        }
        const double per_read = ns_since(batch_start) / double(std::max<std::uint64_t>(count, 1));
        if (batch == 0 || per_read < fastest) fastest = per_read;
    }
    std::printf("warm loop: %.1f ns a read over %llu reads, %.1f in the fastest batch%s\n",
                ns_since(start) / double(std::max<std::uint64_t>(reads, 1)),
                static_cast<unsigned long long>(reads), fastest, failed ? " (a read failed)" : "");
    return failed ? 1 : 0;
}

int table_main(const std::string& directory) {
    use_run_directory(directory);
    for (std::size_t values : {std::size_t(1000), std::size_t(100000), std::size_t(1000000)}) {
        const auto start = Clock::now();
        PeerSet set(directory + "/peers-" + std::to_string(values), values);
        std::fprintf(stderr, "peers: %zu values in every store (%.1f s)\n", values,
                     ns_since(start) / 1e9);
        read_rows(set, "warm single value, " + std::to_string(values), warm_indices(values, 1000),
                  2000);
        // At every size, so that the cost of a random read can be set beside the hive's size.
        read_rows(set, "uniform random reads, " + std::to_string(values),
                  uniform_indices(values, 200000, 11), 5000);
        if (values >= 100000) {
            // The same reads with every value in one key.
            PeerSet flat(directory + "/flat-" + std::to_string(values), values, Layout::kFlat);
            read_rows(flat, "flat: warm single value, " + std::to_string(values),
                      warm_indices(values, 1000), 2000);
            read_rows(flat, "flat: uniform random reads, " + std::to_string(values),
                      uniform_indices(values, 200000, 11), 5000);
            if (values == 1000000) {
                read_rows(flat, "flat: Zipf-skewed reads, " + std::to_string(values),
                          zipf_indices(values, 200000, 13), 5000);
            }
        }
        if (values == 1000000) {
            read_rows(set, "Zipf-skewed reads, " + std::to_string(values),
                      zipf_indices(values, 200000, 13), 5000);
        }
        first_read_after_commit(set);
        if (values == 1000) {
            durable_writes(set);
            concurrent_writes(set, false);
            concurrent_writes(set, true);
        }
        if (values == 1000000) durable_writes(set);
        cold_process(set);
    }
    print_table();
    return 0;
}

}  // namespace
}  // namespace quorvel::bench::peers

int main(int argc, char** argv) {
    using namespace quorvel::bench::peers;
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 3 && args[0] == "--writer") return writer_main(args[1], args[2]);
        if (args.size() == 6 && args[0] == "--burst") {
            return burst_main(args[1], args[2], args[3], std::stoul(args[4]), std::stoul(args[5]));
        }
        if (args.size() == 5 && args[0] == "--cold") {
            return cold_main(args[1], args[2], args[3], std::stoul(args[4]));
        }
        const bool writes_only = !args.empty() && args[0] == "--writes";
        const bool reads_only = !args.empty() && args[0] == "--reads";
        const bool warm_loop = args.size() >= 2 && args[0] == "--warm-loop";
        const std::size_t skip = warm_loop ? 2 : writes_only || reads_only ? 1 : 0;
        const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(skip),
                                            args.end());
        std::string directory;
        if (!rest.empty()) {
            directory = rest[0];
        } else {
            char pattern[] = "/tmp/quorvel-peers-XXXXXX";
            if (mkdtemp(pattern) == nullptr) return 2;
            directory = pattern;
        }
        const int status = warm_loop     ? warm_loop_main(std::stoull(args[1]), directory)
                           : writes_only ? write_rows_main(directory)
                           : reads_only  ? read_rows_main(directory)
                                         : table_main(directory);
        if (rest.empty()) std::filesystem::remove_all(directory);
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quorvel_peer_benchmarks: %s\n", error.what());
        return 2;
    }
}
