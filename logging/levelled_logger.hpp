// logging/levelled_logger.hpp: the levelled logger on standard error (threshold info; debug and trace
// dropped). Not a terminal: `time=... level=... msg=...` pairs. A terminal: colour, four-letter level,
// seconds since the process started, message padded to 44 columns. Whether standard error is a terminal is
// decided at the first line. Each line goes out whole in one write: through a LineQueue (the process-wide
// logger: no caller waits on the descriptor), or straight to the descriptor under the logger's lock. With
// priorities on (standard error is the journal), each line starts with its level's syslog priority: "<3>"
// for error, "<4>" warning, "<6>" info, "<2>" panic and fatal, "<7>" debug and trace. Safe to call from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "logging/line_queue.hpp"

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
  // Writes through `queue`, whose descriptor is `fd` (for the terminal check), with priority prefixes
  // when `priorities`.
  LevelledLogger(LineQueue& queue, int fd, bool priorities, TerminalCheck is_terminal = nullptr);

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
  LineQueue* queue_ = nullptr;
  bool priorities_ = false;
  Clock clock_;
  TerminalCheck is_terminal_;
  Age age_;
  std::mutex mu_;
  std::optional<bool> terminal_;  // decided at the first line
  std::string line_;              // reused line buffer, under mu_
};

// The process-wide levelled logger on standard error, through StandardError(), with priorities when
// standard error is the journal.
LevelledLogger& levelled();

}  // namespace logging
