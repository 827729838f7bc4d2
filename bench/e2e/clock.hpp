// bench/e2e/clock.hpp: the one clock of the benchmark, CLOCK_MONOTONIC in nanoseconds (the clock
// behind std::chrono::steady_clock here, so the test support's times compare with it).
#pragma once

#include <time.h>

#include <cstdint>

namespace e2e {

inline int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace e2e
