// The line queue: lines reach the descriptor whole and in order; a descriptor that takes nothing costs
// whole lines, counted, and never the caller's time; drain is bounded.
#include "logging/line_queue.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;

// Reads everything there is on the non-blocking `fd` until it stays empty for 200 ms.
std::string ReadAll(int fd) {
  std::string out;
  auto quiet_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quiet_since < 200ms) {
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  return out;
}

TEST(LineQueue, AFullDescriptorCostsWholeCountedLinesInOrderAndNeverTheCaller) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  // The pipe as small as the kernel allows, and full before the first line; then its writer's end
  // blocking, as standard error is.
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  std::size_t filler = 0;
  while (::write(fds[1], "f", 1) == 1) ++filler;
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
  {
    logging::LineQueue queue(fds[1], 1000);
    const auto start = std::chrono::steady_clock::now();
    int accepted = 0;
    constexpr int kLines = 2000;
    for (int i = 0; i < kLines; ++i) {
      std::string line = "line " + std::to_string(i) + " " + std::string(40, 'x') + "\n";
      accepted += queue.push(std::move(line));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              testsupport::Scaled(2s));  // nothing waited on the reader
    EXPECT_LT(accepted, kLines);
    EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(kLines - accepted));
    EXPECT_FALSE(queue.drain(50ms));  // the reader does not read: the bound ends the wait

    std::string text = ReadAll(fds[0]);
    ASSERT_GE(text.size(), filler);
    EXPECT_EQ(text.substr(0, filler), std::string(filler, 'f'));
    text.erase(0, filler);
    EXPECT_TRUE(queue.drain(5s));
    // Every line that came out is whole, and they come in the order they were queued.
    int count = 0, last = -1;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a partial line at the end";
      const std::string line = text.substr(at, end - at);
      ASSERT_EQ(line.rfind("line ", 0), 0u) << line;
      ASSERT_EQ(line.size(), line.find(' ', 5) + 41) << line;
      const int n = std::stoi(line.substr(5));
      EXPECT_GT(n, last);
      last = n;
      ++count;
      at = end + 1;
    }
    EXPECT_EQ(count, accepted);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// The queue holds at most its bytes and its lines, the line being written included, and a line that
// does not fit is dropped even when nothing else waits: a huge line is never held.
TEST(LineQueue, HoldsAtMostItsBytesAndItsLines) {
  struct Case {
    const char* name;
    std::size_t capacity_bytes, capacity_lines;
    std::size_t line_size;  // newline included
    int pushed, want_accepted;
  };
  const Case cases[] = {
      {"bytes", 1000, 4096, 50, 100, 20},
      {"lines", 1 << 20, 10, 6, 100, 10},
      {"a line longer than the capacity, alone", 16, 4096, 100, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    while (::write(fds[1], "f", 1) == 1) {
    }
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);  // full, and blocking: the writer holds its first line
    {
      logging::LineQueue queue(fds[1], c.capacity_bytes, c.capacity_lines);
      int accepted = 0;
      for (int i = 0; i < c.pushed; ++i) accepted += queue.push(std::string(c.line_size - 1, 'x') + "\n");
      EXPECT_EQ(accepted, c.want_accepted);
      EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(c.pushed - accepted));
      ReadAll(fds[0]);  // lets the writer go, so that the queue can end
    }
    ::close(fds[0]);
    ::close(fds[1]);
  }
}

TEST(LineQueue, ALineThatNeverFitsIsCountedAndTheLastLineSealsTheQueue) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
  {
    logging::LineQueue queue(fds[1], 16);
    EXPECT_FALSE(queue.push(std::string(100, 'a') + "\n"));
    EXPECT_TRUE(queue.push("fits\n"));
    queue.drop();  // a caller that did not even build its too long line
    EXPECT_TRUE(queue.drain(5s));
    queue.push_last("last\n");
    EXPECT_FALSE(queue.push("after\n"));  // refused, not counted: the process is ending
    EXPECT_TRUE(queue.drain(5s));
    EXPECT_EQ(ReadAll(fds[0]), "fits\nlast\n");
    EXPECT_EQ(queue.dropped(), 2u);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

// A descriptor that fails (here a full disk) loses the lines, and they are counted like dropped ones.
TEST(LineQueue, LinesTheDescriptorFailsToTakeAreCounted) {
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  {
    logging::LineQueue queue(full);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(queue.push("line\n"));
    EXPECT_TRUE(queue.drain(5s));
    EXPECT_EQ(queue.dropped(), 3u);
  }
  ::close(full);
}

}  // namespace
