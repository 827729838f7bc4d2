// logging/plain_logger.hpp: the plain line logger on standard error.
// A line is "YYYY/MM/DD HH:MM:SS message" in local time, with a newline unless the message ends with one.
// Each line goes out in one write under the logger's lock, so lines of different threads never mix.
// Safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

namespace logging {

class PlainLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Writes to file descriptor `fd`; `clock` gives the time of each line (injectable for tests).
  explicit PlainLogger(int fd = 2, Clock clock = nullptr);

  // Writes one line.
  void print(std::string_view message);
  // Writes one line, then ends the process at once with status 1 (standard output flushed first).
  [[noreturn]] void fatal(std::string_view message);
  // Writes one line, then a fault report whose first line is "panic: " and the message, and ends the
  // process with status 2.
  [[noreturn]] void panic(std::string_view message);

  // The line that print would write for `message` at time `now` (for tests and for the forms above).
  static std::string format(std::chrono::system_clock::time_point now, std::string_view message);

 private:
  void write_all(std::string_view bytes);

  int fd_;
  Clock clock_;
  std::mutex mu_;
};

// The process-wide plain logger on standard error.
PlainLogger& plain();

}  // namespace logging
