#include "logging/levelled_logger.hpp"

#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "base/quote.hpp"
#include "base/write_all.hpp"
#include "logging/journal.hpp"
#include "logging/process_age.hpp"

namespace logging {

namespace {

struct LevelForm {
  std::string_view name;      // in key=value lines
  std::string_view short_up;  // on a terminal
  std::string_view colour;
  Priority priority;  // in the journal
};

// The level names, the colours and the line forms below are part of the output: keep them exactly.
constexpr std::array<LevelForm, 7> kLevels{{
    {"panic", "PANI", "31", Priority::kCritical},
    {"fatal", "FATA", "31", Priority::kCritical},
    {"error", "ERRO", "31", Priority::kError},
    {"warning", "WARN", "33", Priority::kWarning},
    {"info", "INFO", "36", Priority::kInfo},
    {"debug", "DEBU", "37", Priority::kDebug},
    {"trace", "TRAC", "37", Priority::kDebug},
}};

constexpr size_t kMessageColumns = 44;
constexpr size_t kKeptBufferBytes = 64 * 1024;

bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

void AppendValue(std::string& out, std::string_view value) {
  for (char c : value) {
    if (!IsBareChar(c)) {
      rc::AppendQuoted(out, value);
      return;
    }
  }
  out += value;
}

// RFC 3339 to the second in local time: "Z" for offset zero, "+hh:mm" or "-hh:mm" otherwise.
// The text holds ':', so as a value it is always quoted.
void AppendTime(std::string& out, std::chrono::system_clock::time_point now) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  int len = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  const long offset_min = tm.tm_gmtoff / 60;
  if (offset_min == 0) {
    buf[len++] = 'Z';
  } else {
    const long abs_min = offset_min < 0 ? -offset_min : offset_min;
    len += std::snprintf(buf + len, sizeof buf - static_cast<size_t>(len), "%c%02ld:%02ld",
                         offset_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
  }
  AppendValue(out, std::string_view(buf, static_cast<size_t>(len)));
}

// Characters, not bytes, decide the padding; a byte that is not valid UTF-8 counts as one.
size_t CountCharacters(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    char32_t rune;
    const int n = rc::DecodeUtf8(text, &rune);
    text.remove_prefix(n > 0 ? static_cast<size_t>(n) : 1);
    ++count;
  }
  return count;
}

}  // namespace

LevelledLogger::LevelledLogger(int fd, Clock clock, TerminalCheck is_terminal, Age age)
    : fd_(fd), clock_(std::move(clock)), is_terminal_(std::move(is_terminal)), age_(std::move(age)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
  if (!is_terminal_) is_terminal_ = [](int f) { return ::isatty(f) == 1; };
  if (!age_) age_ = ProcessAge;
}

LevelledLogger::LevelledLogger(LineQueue& queue, int fd, bool priorities, TerminalCheck is_terminal)
    : LevelledLogger(fd, nullptr, std::move(is_terminal), nullptr) {
  queue_ = &queue;
  priorities_ = priorities;
}

void LevelledLogger::log(Level level, std::string_view message) {
  const int index = static_cast<int>(level);
  if (!enabled(level) || index < 0) return;
  const LevelForm& form = kLevels[static_cast<size_t>(index)];

  std::lock_guard lock(mu_);
  if (!terminal_) terminal_ = is_terminal_(fd_);
  line_.clear();
  if (priorities_) line_ += PriorityPrefix(form.priority);
  if (*terminal_) {
    long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(age_()).count();
    if (elapsed < 0) elapsed = 0;  // only an injected age can be negative
    char prefix[64];
    const int len = std::snprintf(prefix, sizeof prefix, "\x1b[%.*sm%.*s\x1b[0m[%04lld] ",
                                  static_cast<int>(form.colour.size()), form.colour.data(),
                                  static_cast<int>(form.short_up.size()), form.short_up.data(), elapsed);
    line_.append(prefix, static_cast<size_t>(len));
    line_ += message;
    const size_t chars = CountCharacters(message);
    if (chars < kMessageColumns) line_.append(kMessageColumns - chars, ' ');
    line_ += " \n";
  } else {
    line_ += "time=";
    AppendTime(line_, clock_());
    line_ += " level=";
    line_ += form.name;
    if (!message.empty()) {
      line_ += " msg=";
      AppendValue(line_, message);
    }
    line_ += '\n';
  }
  if (queue_ != nullptr) {
    queue_->push(line_);
  } else {
    rc::WriteAll(fd_, line_);
  }
  // One huge message must not pin its buffer for the life of the process.
  if (line_.capacity() > kKeptBufferBytes) std::string().swap(line_);
}

LevelledLogger& levelled() {
  // Never destroyed, so that threads still logging while the process exits find it alive.
  static auto* logger = new LevelledLogger(StandardError(), 2, StandardErrorIsJournal());
  return *logger;
}

}  // namespace logging
