#include "tools/quorvel/progress_line.h"

#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#define quorvel_isatty _isatty
#else
#include <unistd.h>
#define quorvel_isatty isatty
#endif

namespace quorvel::tool {

ProgressLine::ProgressLine(std::string verb, std::size_t total)
    : verb_(std::move(verb)),
      total_(total),
      terminal_(quorvel_isatty(2) != 0),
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

}  // namespace quorvel::tool
