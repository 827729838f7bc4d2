#include "logging/process_age.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;

// Taken while this test binary is initialised: the process is older than that.
const auto kTestLoaded = std::chrono::steady_clock::now();

// Fields 3 to 21 of a stat line, before the start time.
const std::string kMiddle = " S 1 1234 1234 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0";

TEST(ProcessAgeTest, StartTicksFromStat) {
  struct Case {
    const char* name;
    std::string stat;
    std::optional<unsigned long long> want;
  };
  const Case cases[] = {
      {"plain name", "1234 (rc-steering)" + kMiddle + " 174715 1000 200 18446744073709551615\n", 174715},
      {"the last field", "1234 (rc-steering)" + kMiddle + " 99\n", 99},
      {"without a newline", "1234 (rc-steering)" + kMiddle + " 99", 99},
      {"blanks and parentheses in the name", "1234 (a) (b c) S 9)" + kMiddle + " 5 6\n", 5},
      {"cut before the start time", "1234 (rc-steering)" + kMiddle + "\n", std::nullopt},
      {"no name", "1234 rc-steering" + kMiddle + " 5\n", std::nullopt},
      {"not a number", "1234 (rc)" + kMiddle + " 5x 6\n", std::nullopt},
      {"too long for 64 bits", "1234 (rc)" + kMiddle + " 99999999999999999999 6\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logging::StartTicksFromStat(c.stat), c.want);
  }
}

TEST(ProcessAgeTest, CountsFromTheStartOfTheProcess) {
  const auto age = logging::ProcessAge();
  // Not from the first call: the process ran before this test did.
  EXPECT_GE(age, std::chrono::steady_clock::now() - kTestLoaded);
  // Not from the machine's boot: this process started well after it.
  timespec boot{};
  ASSERT_EQ(clock_gettime(CLOCK_BOOTTIME, &boot), 0);
  EXPECT_LT(age + 1s, std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec));
  EXPECT_GE(logging::ProcessAge(), age);
}

}  // namespace
