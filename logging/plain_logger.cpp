#include "logging/plain_logger.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

#include "base/write_all.hpp"

namespace logging {

PlainLogger::PlainLogger(int fd, Clock clock) : fd_(fd), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

// The line's form and the "panic: " head below are part of the output: keep them exactly as they are.
std::string PlainLogger::format(std::chrono::system_clock::time_point now, std::string_view message) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char stamp[32];
  const int len = std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(static_cast<size_t>(len) + message.size() + 1);
  line.append(stamp, static_cast<size_t>(len));
  line.append(message);
  if (message.empty() || message.back() != '\n') line += '\n';
  return line;
}

void PlainLogger::write_all(std::string_view bytes) { rc::WriteAll(fd_, bytes); }

void PlainLogger::print(std::string_view message) {
  const std::string line = format(clock_(), message);
  std::lock_guard lock(mu_);
  write_all(line);
}

void PlainLogger::fatal(std::string_view message) {
  const std::string line = format(clock_(), message);
  // The lock is never released: no other thread's line may follow the last one.
  mu_.lock();
  write_all(line);
  std::fflush(stdout);
  ::_exit(1);
}

void PlainLogger::panic(std::string_view message) {
  std::string text = format(clock_(), message);
  text += "panic: ";
  text += message;
  if (message.empty() || message.back() != '\n') text += '\n';
  mu_.lock();
  write_all(text);
  std::fflush(stdout);
  ::_exit(2);
}

PlainLogger& plain() {
  // Never destroyed, so that threads still logging while the process exits find it alive.
  static auto* logger = new PlainLogger(2);
  return *logger;
}

}  // namespace logging
