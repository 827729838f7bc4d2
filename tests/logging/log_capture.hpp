// tests/logging/log_capture.hpp: helpers for the logger tests: a file standing in for standard error
// (the support's CapturedFd), a fixed time zone for the duration of a test, and the fixed instants
// the tests use.
// Not thread-safe; used from the test's main thread.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/captured_fd.hpp"

namespace logging_test {

// 2026-12-30 03:17:28 UTC.
inline const std::chrono::system_clock::time_point kInstant{std::chrono::seconds(1798600648)};
// 2026-01-05 03:04:05 UTC: single-digit month, day and time fields.
inline const std::chrono::system_clock::time_point kEarlyJanuary{std::chrono::seconds(1767582245)};

// The file the loggers write to instead of standard error.
using testsupport::CapturedFd;

// Sets TZ (a POSIX rule such as "UTC0" or "<+0130>-1:30", which needs no zone files) and restores
// the previous value on destruction.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Calls `log` from `threads` threads at once, `lines` times each, with messages of varied length
// made only of characters that stay bare in key=value lines. Returns every message sent.
inline std::vector<std::string> LogConcurrently(int threads, int lines,
                                                const std::function<void(std::string_view)>& log) {
  auto message = [](int t, int i) {
    return "t" + std::to_string(t) + "-i" + std::to_string(i) + "-" + std::string((i * 7 + t) % 61, 'x');
  };
  {
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < lines; ++i) log(message(t, i));
      });
    }
  }
  std::vector<std::string> sent;
  for (int t = 0; t < threads; ++t) {
    for (int i = 0; i < lines; ++i) sent.push_back(message(t, i));
  }
  return sent;
}

// `text` cut after each newline.
inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

}  // namespace logging_test
