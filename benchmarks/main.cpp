// The Linux benchmarks: Google Benchmark's runs, then the memory and concurrency checks, then
// every figure beside its target. Exits 1 when any target is missed.
//
//   quorvel_benchmarks [--registry_dir=DIR] [--wine_get_value_data_us=US] [benchmark flags]
//
// DIR holds the run's hives (a new folder below /tmp when not given; removed at the end).
// US is the per-call time of the same GetValueData loop under Wine (benchmarks/wine_reads.cpp),
// measured in the same run; scripts/run-benchmarks.sh passes it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_results.h"
#include "bench_run.h"
#include "checks.h"
#include "scorecard.h"

namespace {

using quorvel::bench::Bound;
using quorvel::bench::Figure;

std::optional<std::string> take_flag(std::vector<char*>& args, const char* flag) {
    const std::size_t length = std::strlen(flag);
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (std::strncmp(*it, flag, length) == 0 && (*it)[length] == '=') {
            std::string value = *it + length + 1;
            args.erase(it);
            return value;
        }
    }
    return std::nullopt;
}

Figure ratio(const std::string& what, std::optional<double> numerator,
             std::optional<double> denominator, Bound bound, double limit,
             const std::string& note = {}) {
    Figure figure(what, 0, "x", bound, limit);
    figure.measured = numerator && denominator && *denominator > 0;
    figure.note = note;
    if (figure.measured) figure.value = *numerator / *denominator;
    return figure;
}

Figure microseconds(const std::string& what, std::optional<double> us) {
    Figure figure(what, 0, "us");
    figure.measured = us.has_value();
    if (us) figure.value = *us;
    return figure;
}

Figure duration(const std::string& what, std::optional<double> nanoseconds) {
    return microseconds(what,
                        nanoseconds ? std::optional<double>(*nanoseconds / 1e3) : std::nullopt);
}

}  // namespace

int main(int argc, char** argv) {
    constexpr const char* kThreadMemoryChild = "--thread_memory_child=";
    if (argc == 3 &&
        std::strncmp(argv[1], kThreadMemoryChild, std::strlen(kThreadMemoryChild)) == 0) {
        const char* mode = argv[1] + std::strlen(kThreadMemoryChild);
        return quorvel::bench::thread_memory_child(std::atoi(mode),
                                                   std::strstr(mode, ":path") != nullptr, argv[2]);
    }
    std::vector<char*> args(argv, argv + argc);
    const std::optional<std::string> registry_dir = take_flag(args, "--registry_dir");
    const std::optional<std::string> wine_us = take_flag(args, "--wine_get_value_data_us");

    std::string directory;
    if (registry_dir) {
        directory = *registry_dir;
    } else {
        char pattern[] = "/tmp/quorvel-bench-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            std::perror("quorvel_benchmarks: mkdtemp");
            return 2;
        }
        directory = pattern;
    }
    auto& run = quorvel::bench::BenchRun::get();
    run.set_directory(directory);

    // Repetitions of different benchmarks interleaved, unless asked otherwise.
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
    quorvel::bench::ResultsReporter results;
    benchmark::RunSpecifiedBenchmarks(&results);

    quorvel::bench::Scorecard card;
    auto read = [&](const char* values) {
        return results.nanoseconds(std::string("GetValueDataWarm/values:") + values);
    };
    auto lookup = [&](const char* values) {
        return results.nanoseconds(std::string("SqliteIndexedLookup/values:") + values);
    };
    card.add(duration("GetValueData, warm, 1,000 values", read("1000")));
    card.add(duration("GetValueData, warm, 100,000 values", read("100000")));
    card.add(duration("GetValueData, warm, 1,000,000 values", read("1000000")));
    card.add(ratio("GetValueData, 1,000,000 values / 1,000 values", read("1000000"), read("1000"),
                   Bound::kAtMost, 2));
    for (const char* values : {"1000", "100000", "1000000"}) {
        card.add(
            ratio(std::string("GetValueData / one indexed SQLite lookup, ") + values + " values",
                  read(values), lookup(values), Bound::kAtMost, 3));
    }
    std::optional<double> wine_ns;
    if (wine_us) wine_ns = std::strtod(wine_us->c_str(), nullptr) * 1e3;
    card.add(ratio("GetValueData under Wine / here, 1,000 values", wine_ns, read("1000"),
                   Bound::kAtLeast, 100,
                   wine_ns ? "" : "not measured: give --wine_get_value_data_us"));

    const char* kWrite = "SetValueDataBesideCommit";
    card.add(microseconds("SetValueData, durable, changing the value, median",
                          results.counter(kWrite, "set_us")));
    card.add(microseconds("bare SQLite commit changing the same row, median",
                          results.counter(kWrite, "commit_us")));
    card.add(ratio("SetValueData / bare SQLite commit", results.counter(kWrite, "set_us"),
                   results.counter(kWrite, "commit_us"), Bound::kNone, 0));

    // Listing: the whole listing, and the time per entry of the large key beside the small one.
    auto listing = [&](const char* benchmark, const char* entries) {
        return results.nanoseconds(std::string(benchmark) + entries);
    };
    auto per_entry = [](std::optional<double> nanoseconds, double entries) {
        return nanoseconds ? std::optional<double>(*nanoseconds / entries) : std::nullopt;
    };
    const auto values_1m = listing("ListValues/values:", "1000000");
    const auto values_10k = listing("ListValues/values:", "10000");
    const auto subkeys_10k = listing("ListSubkeys/subkeys:", "10000");
    const auto subkeys_1k = listing("ListSubkeys/subkeys:", "1000");
    card.add(duration("listing a key of 1,000,000 values, whole", values_1m));
    card.add(duration("listing a key of 10,000 subkeys, whole", subkeys_10k));
    card.add(ratio("listing, per value, 1,000,000 values / 10,000 values",
                   per_entry(values_1m, 1000001), per_entry(values_10k, 10001), Bound::kAtMost, 2));
    card.add(ratio("listing, per subkey, 10,000 subkeys / 1,000 subkeys",
                   per_entry(subkeys_10k, 10000), per_entry(subkeys_1k, 1000), Bound::kAtMost, 2));

    // A machine hive's writers publish its read-only copy after every commit; the user hive's
    // write beside it is the same write without.
    for (const char* values : {"10000", "100000"}) {
        const std::string name = std::string("MachineWriteBesideUserWrite/values:") + values;
        const std::string size = std::string(values) == "10000" ? "10,000" : "100,000";
        card.add(microseconds("HKLM SetValueData, publishing its copy, " + size + " values",
                              results.counter(name, "machine_us")));
        card.add(microseconds("the same write to HKCU, no copy, " + size + " values",
                              results.counter(name, "user_us")));
        card.add(ratio("HKLM write / HKCU write, " + size + " values",
                       results.counter(name, "machine_us"), results.counter(name, "user_us"),
                       Bound::kNone, 0));
    }

    quorvel::bench::check_memory(card);
    quorvel::bench::check_concurrency(card);
    quorvel::bench::check_disk(card);
    quorvel::bench::check_thread_memory(card);

    card.print();
    if (!registry_dir) std::filesystem::remove_all(directory);
    return card.all_met() ? 0 : 1;
}
