#include "base/write_all.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// Far more than a pipe holds at once, so that the writes come back short and must resume inside a
// piece; empty pieces on the way are passed over.
TEST(WriteAll, EveryPieceArrivesWholeAndInOrderThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string received;
  std::thread reader([&] {
    char buf[1000];  // small reads keep the pipe full for longer
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  const std::string big(300000, 'b');
  const std::string text = "text";
  std::vector<std::string> chunks = {"first ", "", big, "", "middle", big + "x", ""};
  std::vector<iovec> pieces;
  std::string want;
  for (std::string& c : chunks) {
    pieces.push_back({c.data(), c.size()});
    want += c;
  }
  const bool gathered = rc::WriteAll(fds[1], pieces);
  const bool single = rc::WriteAll(fds[1], text);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_TRUE(gathered);
  EXPECT_TRUE(single);
  EXPECT_EQ(received.size(), want.size() + text.size());
  EXPECT_TRUE(received == want + text) << "the bytes arrived out of order";
}

TEST(WriteAll, ClosedReaderFailsTheWriteWithoutEndingTheProcess) {
  struct sigaction ignore = {}, saved = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  EXPECT_FALSE(rc::WriteAll(fds[1], "lost"));
  ::close(fds[1]);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
