// A progress line on standard error for long imports and exports: shown only on a terminal
// and only for more than a few thousand items, so that scripts and logs never see it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace quorvel::tool {

class ProgressLine {
  public:
    static constexpr std::size_t kShownFrom = 5000;

    // A total of kUnknownTotal counts up without one, shown once past kShownFrom.
    static constexpr std::size_t kUnknownTotal = 0;

    ProgressLine(std::string verb, std::size_t total);
    ~ProgressLine();
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void update(std::size_t done);

  private:
    void print(std::size_t done) const;

    std::string verb_;
    std::size_t total_;
    bool terminal_;
    bool shown_;
    std::size_t latest_ = 0;
    std::chrono::steady_clock::time_point last_update_{};
};

}  // namespace quorvel::tool
