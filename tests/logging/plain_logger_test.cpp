/*
 * Checks PlainLogger's lines, a local date and time followed by the unescaped message, and the two
 * calls that end the process. The line tests fix the clock and read a CapturedFd. The death tests
 * run in a child process that writes to descriptor 2, and match its standard error and exit code:
 * 1 after fatal, 2 after panic. The last one takes the process-wide loggers, whose lines are
 * queued and must be drained before the child ends.
 */
#include "logging/plain_logger.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "logging/levelled_logger.hpp"
#include "tests/logging/log_capture.hpp"

namespace {

using logging::PlainLogger;
using logging_test::CapturedFd;
using logging_test::kEarlyJanuary;
using logging_test::kInstant;
using logging_test::ScopedTimeZone;

PlainLogger::Clock FixedClock(std::chrono::system_clock::time_point t) {
  return [t] { return t; };
}

TEST(PlainLoggerTest, LineIsLocalDateTimeThenMessageWithOneNewline) {
  struct Case {
    const char* name;
    const char* tz;
    std::chrono::system_clock::time_point when;
    std::string message;
    std::string want;
  };
  // A newline is added only when the message does not end in one: "done\n" stays as it is and
  // "a\n\n" keeps both. An empty message still gives a line, with the blank after the time.
  const Case cases[] = {
      {"plain message", "UTC0", kInstant, "hello", "2026/12/30 03:17:28 hello\n"},
      {"fields zero-padded", "UTC0", kEarlyJanuary, "x", "2026/01/05 03:04:05 x\n"},
      {"local time east of UTC", "<+0130>-1:30", kInstant, "x", "2026/12/30 04:47:28 x\n"},
      {"local time crosses the date", "<-05>5", kInstant, "x", "2026/12/29 22:17:28 x\n"},
      {"24-hour clock", "<+12>-12", kInstant, "x", "2026/12/30 15:17:28 x\n"},
      {"newline kept, not doubled", "UTC0", kInstant, "done\n", "2026/12/30 03:17:28 done\n"},
      {"only the last newline counts", "UTC0", kInstant, "a\n\n", "2026/12/30 03:17:28 a\n\n"},
      {"inner newline stays", "UTC0", kInstant, "a\nb", "2026/12/30 03:17:28 a\nb\n"},
      {"empty message", "UTC0", kInstant, "", "2026/12/30 03:17:28 \n"},
      {"nothing escaped", "UTC0", kInstant, "say \"hi\"\t\\", "2026/12/30 03:17:28 say \"hi\"\t\\\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedTimeZone tz(c.tz);
    CapturedFd out;
    PlainLogger logger(out.fd(), FixedClock(c.when));
    logger.print(c.message);
    EXPECT_EQ(out.Text(), c.want);
    // format() takes the time as an argument and uses no logger, yet must give the same text as
    // print().
    EXPECT_EQ(PlainLogger::format(c.when, c.message), c.want);
  }
}

TEST(PlainLoggerTest, ConcurrentLinesNeverMix) {
  ScopedTimeZone tz("UTC0");
  CapturedFd out;
  PlainLogger logger(out.fd(), FixedClock(kInstant));
  auto sent = logging_test::LogConcurrently(8, 2000, [&](std::string_view m) { logger.print(m); });

  std::vector<std::string> want;
  for (const auto& m : sent) want.push_back("2026/12/30 03:17:28 " + m + "\n");
  // Threads interleave freely, so only the sorted lists can be compared.
  auto got = logging_test::SplitLines(out.Text());
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_TRUE(got == want) << "got " << got.size() << " lines, want " << want.size();
}

TEST(PlainLoggerDeathTest, FatalWritesTheLineFlushesStdoutAndExitsWithOne) {
  ScopedTimeZone tz("UTC0");
  // mkstemp reserves a unique name; the child reopens the file by its path and the parent reads it
  // afterwards.
  std::string templ = testing::TempDir() + "plain_logger_stdout_XXXXXX";
  const int fd = ::mkstemp(templ.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  const char* path = templ.c_str();

  EXPECT_EXIT(
      {
        if (!std::freopen(path, "w", stdout)) ::_exit(99);
        std::fputs("pending output", stdout);  // still in stdio's buffer
        PlainLogger(2, FixedClock(kInstant)).fatal("unable to connect");
      },
      testing::ExitedWithCode(1), "^2026/12/30 03:17:28 unable to connect\n$");

  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  // The text was only in the child's buffer, so finding it here shows that fatal() flushed stdout.
  EXPECT_EQ(text.str(), "pending output");
  ::unlink(path);
}

TEST(PlainLoggerDeathTest, PanicWritesTheLineThenTheReportAndExitsWithTwo) {
  ScopedTimeZone tz("UTC0");
  // The message comes twice: in the dated line, then undated after "panic: ".
  EXPECT_EXIT(PlainLogger(2, FixedClock(kInstant)).panic("invalid int value: bad"),
              testing::ExitedWithCode(2),
              "^2026/12/30 03:17:28 invalid int value: bad\npanic: invalid int value: bad\n");
}

TEST(ProcessLoggersDeathTest, BothWriteToStandardError) {
  // The real clock runs here, so the pattern fixes only the shape of date and time. _exit runs no
  // destructors or exit handlers, so the drain has to come first.
  EXPECT_EXIT(
      {
        logging::plain().print("from the plain logger");
        logging::levelled().info("from-the-levelled-logger");
        logging::DrainStandardStreams(std::chrono::seconds(5));  // queued lines: the exit paths wait so
        ::_exit(0);
      },
      testing::ExitedWithCode(0),
      "^[0-9/]{10} [0-9:]{8} from the plain logger\ntime=\"[^\"]+\" level=info "
      "msg=from-the-levelled-logger\n$");
}

}  // namespace
