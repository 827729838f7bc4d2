// logging/plain_logger.hpp: the plain line logger on standard error.
// A line is "YYYY/MM/DD HH:MM:SS message" in local time, with a newline unless the message ends with one.
// Each line goes out whole in one write, so lines of different threads never mix: through a LineQueue
// (the process-wide logger: no caller waits on the descriptor), or straight to a descriptor under the
// logger's lock. With priorities on (standard error is the journal), each line starts with its syslog
// priority, "<6>" and so on. Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/journal.hpp"
#include "logging/line_queue.hpp"

namespace logging {

class PlainLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to file descriptor `fd` on the caller's thread; `clock` gives the time of each line
  // (injectable for tests).
  explicit PlainLogger(int fd = 2, Clock clock = nullptr);
  // Writes through `queue`, with priority prefixes when `priorities`.
  PlainLogger(LineQueue& queue, bool priorities, Clock clock = nullptr);

  // Writes one line, at `priority` in the journal.
  void print(std::string_view message, Priority priority = Priority::kInfo);
  // Writes one line (priority error), then ends the process with status 1. Through a queue: no line
  // is queued after it, and both standard streams get kExitDrainBound to be written out first.
  [[noreturn]] void fatal(std::string_view message);
  // Writes one line, then a fault report whose first line is "panic: " and the message (both at
  // priority critical), and ends the process with status 2, like fatal.
  [[noreturn]] void panic(std::string_view message);

  // The line that print would write for `message` at time `now`, without a priority (for tests and for
  // the forms above).
  static std::string format(std::chrono::system_clock::time_point now, std::string_view message);

 private:
  std::string line(std::string_view message, Priority priority) const;
  void write(std::string text);
  [[noreturn]] void write_last_and_exit(std::string text, int status);

  int fd_ = 2;
  LineQueue* queue_ = nullptr;
  bool priorities_ = false;
  Clock clock_;
  std::mutex mu_;
};

// The process-wide plain logger on standard error, through StandardError(), with priorities when
// standard error is the journal.
PlainLogger& plain();

}  // namespace logging
