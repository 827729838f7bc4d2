/*
 * Compares the exact bytes LevelledLogger writes in its two forms: time, level and msg pairs when
 * the terminal check says no, and a coloured short level, an age in seconds and a padded message
 * when it says yes. Clock, terminal check and process age go in as functions, so a test can fix
 * them and compare whole lines. The lines go to a CapturedFd and are read back with Text(). The
 * time is rendered in the local zone, so tests that compare it set TZ before the first line is
 * logged.
 */
#include "logging/levelled_logger.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "logging/process_age.hpp"
#include "tests/logging/log_capture.hpp"

namespace {

using logging::Level;
using logging::LevelledLogger;
using logging_test::CapturedFd;
using logging_test::kInstant;
using logging_test::ScopedTimeZone;
using namespace std::chrono_literals;

// The instant is captured by value, so the clock does not depend on the argument's lifetime and
// gives each line the same time.
LevelledLogger::Clock FixedClock(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}
LevelledLogger::TerminalCheck Terminal(bool yes) {
  return [yes](int) { return yes; };
}
LevelledLogger::Age FixedAge(std::chrono::nanoseconds age) {
  return [age] { return age; };
}

// kInstant as a key=value line shows it under TZ=UTC0; a test that compares with it must hold a
// ScopedTimeZone for that zone.
constexpr char kUtcTime[] = "time=\"2026-12-30T03:17:28Z\"";

TEST(LevelledLoggerTest, KeyValueTimeIsRfc3339InLocalTime) {
  struct Case {
    const char* tz;
    std::string want;
  };
  // POSIX offsets count westwards, the reverse of the offset printed: "<+0130>-1:30" lies east, so
  // 03:17:28 becomes 04:47:28+01:30, while "<-05>5" goes back to 22:17:28 of the day before. A
  // zero offset is written Z, not +00:00.
  const Case cases[] = {
      {"UTC0", "time=\"2026-12-30T03:17:28Z\" level=info msg=x\n"},
      {"<+0130>-1:30", "time=\"2026-12-30T04:47:28+01:30\" level=info msg=x\n"},
      {"<-05>5", "time=\"2026-12-29T22:17:28-05:00\" level=info msg=x\n"},
      {"<+14>-14", "time=\"2026-12-30T17:17:28+14:00\" level=info msg=x\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    CapturedFd out;
    // The extra 999 ms must be cut, not rounded: the seconds stay at 28.
    LevelledLogger logger(out.fd(), FixedClock(kInstant + 999ms), Terminal(false));
    logger.info("x");
    EXPECT_EQ(out.Text(), c.want);
  }
}

TEST(LevelledLoggerTest, KeyValueLevelNames) {
  struct Case {
    Level level;
    const char* want;
  };
  const Case cases[] = {
      {Level::kPanic, "panic"},     {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},
  };
  ScopedTimeZone tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CapturedFd out;
    LevelledLogger logger(out.fd(), FixedClock(kInstant), Terminal(false));
    logger.log(c.level, "m");
    EXPECT_EQ(out.Text(), std::string(kUtcTime) + " level=" + c.want + " msg=m\n");
  }
}

TEST(LevelledLoggerTest, MessageIsBareOnlyWhenEveryCharacterIsSafe) {
  struct Case {
    const char* name;
    std::string message;
    std::string want;  // what follows the level pair
  };
  // One character outside the bare set puts the whole message in quotes. Inside them a quote,
  // backslash, newline or tab becomes a two-character escape, and the invalid byte 0xff becomes
  // the four characters \xff, while the valid two-byte sequence c3 a9 passes unchanged. An empty
  // message leaves no msg pair at all, not msg="".
  const Case cases[] = {
      {"every bare character", "azAZ09-._/@^+", " msg=azAZ09-._/@^+"},
      {"blank", "unable to connect", " msg=\"unable to connect\""},
      {"equals sign", "a=b", " msg=\"a=b\""},
      {"colon", "a:b", " msg=\"a:b\""},
      {"comma", "a,b", " msg=\"a,b\""},
      {"tilde", "a~b", " msg=\"a~b\""},
      {"double quote", "say \"hi\"", " msg=\"say \\\"hi\\\"\""},
      {"backslash", "a\\b", " msg=\"a\\\\b\""},
      {"newline stays on one line", "one\ntwo", " msg=\"one\\ntwo\""},
      {"tab", "a\tb", " msg=\"a\\tb\""},
      {"printable non-ASCII kept", "caf\xc3\xa9", " msg=\"caf\xc3\xa9\""},
      {"invalid UTF-8 byte", "a\xff", " msg=\"a\\xff\""},
      {"empty message drops the pair", "", ""},
  };
  ScopedTimeZone tz("UTC0");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFd out;
    LevelledLogger logger(out.fd(), FixedClock(kInstant), Terminal(false));
    logger.error(c.message);
    EXPECT_EQ(out.Text(), std::string(kUtcTime) + " level=error" + c.want + "\n");
  }
}

TEST(LevelledLoggerTest, DebugAndTraceAreDropped) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    CapturedFd out;
    int checks = 0;
    // The comma expression counts the call, then returns `terminal`; the count must stay 0,
    // because a dropped line may not settle the form.
    LevelledLogger logger(
        out.fd(), FixedClock(kInstant), [&](int) { return ++checks, terminal; }, FixedAge(0s));
    logger.debug("hidden");
    logger.log(Level::kTrace, "hidden");
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(checks, 0) << "a dropped line is not a first line";
  }
  // enabled() is asked without logging anything, so no real descriptor is needed.
  LevelledLogger logger(-1, FixedClock(kInstant), Terminal(false));
  for (Level l : {Level::kPanic, Level::kFatal, Level::kError, Level::kWarning, Level::kInfo}) {
    EXPECT_TRUE(logger.enabled(l)) << static_cast<int>(l);
  }
  EXPECT_FALSE(logger.enabled(Level::kDebug));
  EXPECT_FALSE(logger.enabled(Level::kTrace));
}

TEST(LevelledLoggerTest, TerminalLineHasColourShortLevelAgeAndPaddedMessage) {
  struct Case {
    Level level;
    std::string prefix;
  };
  // Panic, fatal and error share red (31), warning is yellow (33) and info cyan (36). The reset
  // sequence comes right after the four letters, so age and message keep the terminal's own
  // colour.
  const Case cases[] = {
      {Level::kPanic, "\x1b[31mPANI\x1b[0m"}, {Level::kFatal, "\x1b[31mFATA\x1b[0m"},
      {Level::kError, "\x1b[31mERRO\x1b[0m"}, {Level::kWarning, "\x1b[33mWARN\x1b[0m"},
      {Level::kInfo, "\x1b[36mINFO\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    CapturedFd out;
    LevelledLogger logger(out.fd(), FixedClock(kInstant), Terminal(true), FixedAge(0s));
    logger.log(c.level, "hello");
    // "hello" has 5 characters, so 39 blanks fill it to 44; one more blank ends the line whatever
    // the message's length.
    EXPECT_EQ(out.Text(), c.prefix + "[0000] hello" + std::string(39, ' ') + " \n");
  }
}

TEST(LevelledLoggerTest, TerminalAgeAndPadding) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds age;  // of the process
    std::string message;
    std::string want;  // after the level's colour sequence
  };
  const std::string pad44(44, ' ');
  const std::string m44(44, 'm');
  // Four digits are a minimum width, so 123456 s is shown in full, and 5.999 s is cut to 0005.
  // Padding is 44 less the number of characters, not bytes: "caf\xc3\xa9" is five bytes but four
  // characters and gets 40 blanks. The newline in the last case counts as one of its 7 characters,
  // which leaves 37.
  const Case cases[] = {
      {"whole seconds, truncated", 5s + 999ms, "x", "[0005] x" + std::string(43, ' ') + " \n"},
      {"more than four digits", 123456s, "x", "[123456] x" + std::string(43, ' ') + " \n"},
      {"a negative age shows as none", -10s, "x", "[0000] x" + std::string(43, ' ') + " \n"},
      {"empty message", 0s, "", "[0000] " + pad44 + " \n"},
      {"exactly 44 characters", 0s, m44, "[0000] " + m44 + " \n"},
      {"longer message unpadded", 0s, m44 + "zz", "[0000] " + m44 + "zz \n"},
      {"padding counts characters", 0s, "caf\xc3\xa9", "[0000] caf\xc3\xa9" + std::string(40, ' ') + " \n"},
      {"written as is", 0s, "a \"b\"\nc", "[0000] a \"b\"\nc" + std::string(37, ' ') + " \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFd out;
    LevelledLogger logger(out.fd(), FixedClock(kInstant), Terminal(true), FixedAge(c.age));
    logger.info(c.message);
    EXPECT_EQ(out.Text(), "\x1b[36mINFO\x1b[0m" + c.want);
  }
}

// The age counts from the start of the process, not from the logger's construction or first line, and
// the wall clock has no part in it: a first line 3 s after the start shows 3 s, whatever the wall
// clock did meanwhile.
TEST(LevelledLoggerTest, TerminalAgeIsTheProcessAge) {
  struct Case {
    const char* name;
    std::chrono::system_clock::duration wall_step;  // the wall clock's move between construction and line
    std::chrono::nanoseconds age_at_line;
    std::string want;
  };
  const Case cases[] = {
      {"first line 3 s after the start", 0s, 3s + 20ms, "[0003]"},
      {"wall clock set back", -1h, 3s, "[0003]"},
      {"wall clock set forward", 24h, 3s, "[0003]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFd out;
    auto wall = kInstant;
    std::chrono::nanoseconds age = 1s;  // at construction
    // Both lambdas capture by reference, so the changes made below reach the logger after it is
    // built. If it took the 1 s seen here as its zero, the line would show 0002 instead of 0003.
    LevelledLogger logger(
        out.fd(), [&] { return wall; }, Terminal(true), [&] { return age; });
    wall += c.wall_step;
    age = c.age_at_line;
    logger.warning("x");
    EXPECT_EQ(out.Text(), "\x1b[33mWARN\x1b[0m" + c.want + " x" + std::string(43, ' ') + " \n");
  }
}

// Without an injected age, the line shows logging::ProcessAge() in whole seconds.
TEST(LevelledLoggerTest, TerminalAgeDefaultsToTheProcessAge) {
  CapturedFd out;
  LevelledLogger logger(out.fd(), FixedClock(kInstant), Terminal(true));
  // Real time runs in this test, so the age shown is held between a reading before the line and
  // one after it. Both are cut to whole seconds as the line is, so passing a second's boundary
  // does no harm.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(logging::ProcessAge()).count();
  logger.info("x");
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(logging::ProcessAge()).count();
  const std::string line = out.Text();
  const std::string prefix = "\x1b[36mINFO\x1b[0m[";
  ASSERT_TRUE(line.starts_with(prefix)) << line;
  // stoll stops at the closing bracket, so an age of more than four digits is read whole.
  const long long shown = std::stoll(line.substr(prefix.size()));
  EXPECT_GE(shown, before);
  EXPECT_LE(shown, after);
}

TEST(LevelledLoggerTest, TerminalCheckAskedOnceAtTheFirstLine) {
  ScopedTimeZone tz("UTC0");
  CapturedFd out;
  int checks = 0;
  int asked_fd = -1;
  // Answers "terminal" only the first time: later answers must not change the form.
  LevelledLogger logger(
      out.fd(), FixedClock(kInstant),
      [&](int fd) {
        asked_fd = fd;
        return ++checks == 1;
      },
      FixedAge(0s));
  EXPECT_EQ(checks, 0) << "asked before any line";
  logger.info("a");
  logger.warning("b");
  logger.error("c");
  EXPECT_EQ(checks, 1);
  EXPECT_EQ(asked_fd, out.fd());
  const auto lines = logging_test::SplitLines(out.Text());
  ASSERT_EQ(lines.size(), 3u);
  // The third line still has colour although the check would by now answer false: the first answer
  // was kept.
  EXPECT_EQ(lines[2], "\x1b[31mERRO\x1b[0m[0000] c" + std::string(43, ' ') + " \n");
}

TEST(LevelledLoggerTest, ConcurrentLinesNeverMix) {
  ScopedTimeZone tz("UTC0");
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "not a terminal");
    CapturedFd out;
    LevelledLogger logger(out.fd(), FixedClock(kInstant), Terminal(terminal), FixedAge(0s));
    // 8 threads send 2000 lines each, 16000 in all. LogConcurrently joins its threads before it
    // returns, so the file is complete when it is read.
    auto sent = logging_test::LogConcurrently(8, 2000, [&](std::string_view m) { logger.info(m); });

    std::vector<std::string> want;
    for (const auto& m : sent) {
      if (terminal) {
        // The size is unsigned, so 44 - m.size() would wrap to a huge count for a message longer
        // than 44; the test in front gives 0 there.
        want.push_back("\x1b[36mINFO\x1b[0m[0000] " + m +
                       std::string(m.size() < 44 ? 44 - m.size() : 0, ' ') + " \n");
      } else {
        want.push_back(std::string(kUtcTime) + " level=info msg=" + m + "\n");
      }
    }
    auto got = logging_test::SplitLines(out.Text());
    // The order between threads is not fixed, so both lists are sorted; a mixed, lost or doubled
    // line still makes them differ.
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_TRUE(got == want) << "got " << got.size() << " lines, want " << want.size();
  }
}

}  // namespace
