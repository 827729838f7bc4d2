// logging/levelled_logger.hpp: the levelled logger on standard error (threshold info; debug and trace
// dropped). Not a terminal: `time=... level=... msg=...` pairs. A terminal: colour, four-letter level,
// seconds since the process started, message padded to 44 columns. Whether standard error is a terminal is
// decided at the first line. Each line goes out in one write under the logger's lock. Safe to call from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace logging {

enum class Level { kPanic = 0, kFatal = 1, kError = 2, kWarning = 3, kInfo = 4, kDebug = 5, kTrace = 6 };

class LevelledLogger {
 public:
  // The wall clock, for the time of key=value lines.
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Tells whether `fd` is a terminal; asked once, at the first line written.
  using TerminalCheck = std::function<bool(int fd)>;
  // How long the process has been running, for terminal lines; ProcessAge() by default.
  using Age = std::function<std::chrono::nanoseconds()>;

  // Writes to file descriptor `fd`; the others are injectable for tests (nullptr: the real ones).
  explicit LevelledLogger(int fd = 2, Clock clock = nullptr, TerminalCheck is_terminal = nullptr,
                          Age age = nullptr);

  // True when a line at `level` would be written (at or above the info threshold). Callers check it
  // before building an expensive message.
  bool enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(Level::kInfo); }

  // Writes one line at `level` when it passes the threshold. Panic and fatal levels only write here;
  // ending the process is the caller's business.
  void log(Level level, std::string_view message);
  void error(std::string_view message) { log(Level::kError, message); }
  void warning(std::string_view message) { log(Level::kWarning, message); }
  void info(std::string_view message) { log(Level::kInfo, message); }
  void debug(std::string_view message) { log(Level::kDebug, message); }

 private:
  int fd_;
  Clock clock_;
  TerminalCheck is_terminal_;
  Age age_;
  std::mutex mu_;
  std::optional<bool> terminal_;  // decided at the first line
  std::string line_;              // reused line buffer, under mu_
};

// The process-wide levelled logger on standard error.
LevelledLogger& levelled();

}  // namespace logging
