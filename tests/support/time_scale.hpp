// tests/support/time_scale.hpp: how much the tests stretch the bounds they put on our code's time, for
// a run where all of it is slower than on the machines the bounds were chosen for (under qemu-user,
// whose test presets set it): RC_TEST_TIME_SCALE, a number of at least 1, 1 when unset. Only bounds
// on how long something may take are stretched; times that are the behaviour under test (a time-out
// of the service, a pause it must keep) stay as they are. Safe from any thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace testsupport {

// The factor, read once. A value that is not a number of at least 1 ends the test at once with the
// reason, rather than running with bounds nobody chose.
inline double TimeScale() {
  static const double scale = [] {
    const char* text = std::getenv("RC_TEST_TIME_SCALE");
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (*end != '\0' || !(value >= 1.0)) {
      std::fprintf(stderr, "RC_TEST_TIME_SCALE=%s: not a number of at least 1\n", text);
      std::abort();
    }
    return value;
  }();
  return scale;
}

// `bound` stretched by the factor, in its own unit.
template <class Rep, class Period>
std::chrono::duration<Rep, Period> Scaled(std::chrono::duration<Rep, Period> bound) {
  return std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(bound * TimeScale());
}

}  // namespace testsupport
