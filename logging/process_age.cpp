#include "logging/process_age.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>

namespace logging {

namespace {

using std::chrono::nanoseconds;

nanoseconds BootClockNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// The earliest moment this library can see: the start when /proc cannot tell.
nanoseconds LoadedAt() {
  static const nanoseconds loaded = BootClockNow();
  return loaded;
}
// Taken during static initialisation, before main and before the initialisers of default priority
// (unless a line was logged even earlier).
[[maybe_unused]] __attribute__((init_priority(101))) const nanoseconds kLoadedAt = LoadedAt();

std::optional<nanoseconds> StartFromProc() {
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];  // a stat line is a few hundred bytes; the start time comes early in it
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  const auto ticks = StartTicksFromStat(std::string_view(buf, got));
  const long hz = ::sysconf(_SC_CLK_TCK);
  if (!ticks || hz <= 0) return std::nullopt;
  // In two parts: ticks times 10^9 overflows after a few years of uptime.
  const auto per_second = static_cast<unsigned long long>(hz);
  return std::chrono::seconds(*ticks / per_second) +
         nanoseconds(*ticks % per_second * 1'000'000'000 / per_second);
}

nanoseconds ProcessStart() {
  static const nanoseconds start = [] {
    const nanoseconds loaded = LoadedAt();
    auto from_proc = StartFromProc();
    // The kernel's start cannot lie after our own static initialisation; if it does, it is not ours.
    return from_proc && *from_proc <= loaded ? *from_proc : loaded;
  }();
  return start;
}

}  // namespace

std::chrono::nanoseconds ProcessAge() { return BootClockNow() - ProcessStart(); }

std::optional<unsigned long long> StartTicksFromStat(std::string_view stat) {
  // "pid (comm) state ppid ...": the name ends at the last ")"; fields 3 to 22 follow, one blank apart.
  const std::size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  for (int field = 3; field <= 22; ++field) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field < 22) {
      if (value.empty()) return std::nullopt;
      continue;
    }
    if (value.empty() || value.size() > 19) return std::nullopt;
    unsigned long long ticks = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      ticks = ticks * 10 + static_cast<unsigned long long>(c - '0');
    }
    return ticks;
  }
  return std::nullopt;
}

}  // namespace logging
