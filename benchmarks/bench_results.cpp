#include "bench_results.h"

namespace quorvel::bench {
namespace {

double to_nanoseconds(double time, benchmark::TimeUnit unit) {
    switch (unit) {
        case benchmark::kNanosecond:
            return time;
        case benchmark::kMicrosecond:
            return time * 1e3;
        case benchmark::kMillisecond:
            return time * 1e6;
        case benchmark::kSecond:
            return time * 1e9;
    }
    return time;
}

}  // namespace

void ResultsReporter::ReportRuns(const std::vector<Run>& runs) {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
        if (run.error_occurred) continue;
        // With repetitions only the median counts; a single run stands for itself.
        const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
        if (run.run_type == Run::RT_Aggregate && !median) continue;
        // Known by function and arguments alone: "GetValueDataWarm/values:1000".
        const std::string name =
            run.run_name.function_name + (run.run_name.args.empty() ? "" : "/" + run.run_name.args);
        if (!median && medians_.count(name) != 0) continue;
        Measured& measured = medians_[name];
        measured.nanoseconds = to_nanoseconds(run.GetAdjustedRealTime(), run.time_unit);
        for (const auto& [key, value] : run.counters) measured.counters[key] = value.value;
    }
}

std::optional<double> ResultsReporter::nanoseconds(const std::string& name) const {
    const auto found = medians_.find(name);
    if (found == medians_.end()) return std::nullopt;
    return found->second.nanoseconds;
}

std::optional<double> ResultsReporter::counter(const std::string& name,
                                               const std::string& counter) const {
    const auto found = medians_.find(name);
    if (found == medians_.end()) return std::nullopt;
    const auto value = found->second.counters.find(counter);
    if (value == found->second.counters.end()) return std::nullopt;
    return value->second;
}

}  // namespace quorvel::bench
