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
    : verb_(std::move(verb)), total_(total), shown_(total > kShownFrom && quorvel_isatty(2)) {}

ProgressLine::~ProgressLine() {
    if (!shown_ || last_done_ == 0) return;
    std::fprintf(stderr, "\rquorvel: %s %zu of %zu items\n", verb_.c_str(), last_done_, total_);
}

void ProgressLine::update(std::size_t done) {
    if (!shown_) return;
    // A few updates a second are enough to see it move, and cost nothing beside the work.
    const auto now = std::chrono::steady_clock::now();
    if (done < total_ && now - last_update_ < std::chrono::milliseconds(100)) return;
    last_update_ = now;
    last_done_ = done;
    std::fprintf(stderr, "\rquorvel: %s %zu of %zu items", verb_.c_str(), done, total_);
    std::fflush(stderr);
}

}  // namespace quorvel::tool
