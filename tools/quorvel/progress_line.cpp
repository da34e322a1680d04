#include "progress_line.h"

#include <cstdio>

#include "standard_streams.h"

namespace quorvel::tool {

ProgressLine::ProgressLine(std::string verb, std::size_t total)
    : verb_(std::move(verb)),
      total_(total),
      terminal_(is_terminal(2)),
      shown_(terminal_ && total > kShownFrom) {}

ProgressLine::~ProgressLine() {
    // The last count, which the update's pacing may not have printed yet.
    if (!shown_ || latest_ == 0) return;
    print(latest_);
    std::fputc('\n', stderr);
}

void ProgressLine::print(std::size_t done) const {
    if (total_ == kUnknownTotal) {
        std::fprintf(stderr, "\rquorvel: %s %zu items", verb_.c_str(), done);
    } else {
        std::fprintf(stderr, "\rquorvel: %s %zu of %zu items", verb_.c_str(), done, total_);
    }
    std::fflush(stderr);
}

void ProgressLine::update(std::size_t done) {
    if (total_ == kUnknownTotal && terminal_ && done > kShownFrom) shown_ = true;
    if (!shown_) return;
    latest_ = done;
    // A few updates a second are enough to see it move, and cost nothing beside the work.
    const auto now = std::chrono::steady_clock::now();
    const bool finished = total_ != kUnknownTotal && done >= total_;
    if (!finished && now - last_update_ < std::chrono::milliseconds(100)) return;
    last_update_ = now;
    print(done);
}

WorkingLine::WorkingLine(std::string doing, std::string done, std::size_t items)
    : doing_(std::move(doing)),
      done_(std::move(done)),
      items_(items),
      start_(std::chrono::steady_clock::now()) {
    if (items <= ProgressLine::kShownFrom || !is_terminal(2)) return;
    ticker_ = std::thread([this] {
        std::unique_lock<std::mutex> lock(mutex_);
        do {
            print(doing_);
        } while (
            !stop_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; }));
    });
}

WorkingLine::~WorkingLine() {
    finish(false);
}

void WorkingLine::finish(bool succeeded) {
    if (!ticker_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    stop_.notify_one();
    ticker_.join();
    if (succeeded) print(done_);
    std::fputc('\n', stderr);
}

void WorkingLine::print(const std::string& verb) const {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    std::fprintf(stderr, "\rquorvel: %s %zu items, %.1f s", verb.c_str(), items_, seconds);
    std::fflush(stderr);
}

}  // namespace quorvel::tool
