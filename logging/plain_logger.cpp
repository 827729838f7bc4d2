/*
 * Turns a message into a stamped line and sends it on, or sends it as the last output before
 * ending the process. line() builds the text before any lock is taken, then write() or
 * write_last_and_exit() carries it out. The constructor fixes the route: with queue_ set the text
 * is pushed there, otherwise mu_ guards the write to fd_.
 */
#include "logging/plain_logger.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/write_all.hpp"

namespace logging {

PlainLogger::PlainLogger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {
  // Calling an empty std::function throws, so a null clock is replaced here and line() can call
  // clock_ unchecked.
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

PlainLogger::PlainLogger(LineQueue& queue, bool priorities, Clock clock)
    : queue_(&queue), priorities_(priorities), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// The line's form and the "panic: " head below are part of the output: keep them exactly as they are.
std::string PlainLogger::format(std::chrono::system_clock::time_point now, std::string_view message) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 print as 2024/03. A four-digit year
  // makes len 20.
  const int len = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(len) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(len));
  line.append(message);
  // The empty test must come first: back() on an empty view is undefined.
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

std::string PlainLogger::line(std::string_view message, Priority priority) const {
  std::string text = format(clock_(), message);
  if (priorities_) text.insert(0, PriorityPrefix(priority));
  return text;
}

void PlainLogger::write(std::string text) {
  if (queue_ != nullptr) {
    queue_->push(std::move(text));
    return;
  }
  std::lock_guard lock(mu_);
  rc::WriteAll(fd_, text);
}

void PlainLogger::write_last_and_exit(std::string text, int status) {
  if (queue_ != nullptr) {
    queue_->push_last(std::move(text));
    DrainStandardStreams(kExitDrainBound);
  } else {
    // The lock is never released: no other thread's line may follow the last one.
    mu_.lock();
    rc::WriteAll(fd_, text);
  }
  // _exit skips the stdio flush of a normal exit, so text still buffered in stdout would be lost
  // without this.
  std::fflush(stdout);
  ::_exit(status);
}

void PlainLogger::print(std::string_view message, Priority priority) { write(line(message, priority)); }

void PlainLogger::fatal(std::string_view message) { write_last_and_exit(line(message, Priority::kError), 1); }

void PlainLogger::panic(std::string_view message) {
  std::string text = line(message, Priority::kCritical);
  // line() ended the text with a newline, so the report starts a second line and needs its own
  // prefix. Both travel in one string: without priorities, "x" gives "<stamp> x\npanic: x\n".
  if (priorities_) text += PriorityPrefix(Priority::kCritical);
  text += "panic: ";
  text += message;
  if (message.empty() || message.back() != '\n') text += '\n';
  write_last_and_exit(std::move(text), 2);
}

PlainLogger& plain() {
  // Never destroyed, so that threads still logging while the process exits find it alive.
  static auto* logger = new PlainLogger(StandardError(), StandardErrorIsJournal());
  return *logger;
}

}  // namespace logging
