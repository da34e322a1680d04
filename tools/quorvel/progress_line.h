// A progress line on standard error for long imports and exports: shown only on a terminal
// and only for more than a few thousand items, so that scripts and logs never see it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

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

// For work done in one step that cannot report how far it got (an import, which stores all
// or nothing): the line says what is being done and for how long, so that a long run is
// seen to be alive, and ends with how long it took.
class WorkingLine {
  public:
    WorkingLine(std::string doing, std::string done, std::size_t items);
    ~WorkingLine();
    WorkingLine(const WorkingLine&) = delete;
    WorkingLine& operator=(const WorkingLine&) = delete;

    // Stops the line: "imported N items in S s" when the work succeeded, else only the end of
    // the line, so that the failure's message starts a line of its own.
    void finish(bool succeeded);

  private:
    void print(const std::string& verb) const;

    std::string doing_;
    std::string done_;
    std::size_t items_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::thread ticker_;
};

}  // namespace quorvel::tool
