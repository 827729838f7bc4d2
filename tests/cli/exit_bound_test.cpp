// The termination watcher ends the process with status 0 also when Stop never returns.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "cli/exit.hpp"
#include "tests/cli/child.hpp"

namespace {

using namespace std::chrono_literals;

// Begins to stop, reports it, and then holds its caller as a handler that never returns would.
class StuckPart : public service::Part {
 public:
  explicit StuckPart(int ready_fd) : ready_fd_(ready_fd) {}
  rc::Error Start() override { return rc::Error(); }
  void Stop() override {
    [[maybe_unused]] const ssize_t n = ::write(1, "stop\n", 5);
    cli_test::Child::SignalReady(ready_fd_);
    for (;;) ::pause();
  }

 private:
  int ready_fd_;
};

// Its network steps done, then held by a handler that never returns.
class HandlerHeldPart : public service::Part {
 public:
  rc::Error Start() override { return rc::Error(); }
  void Stop() override { Stop(nullptr); }
  void Stop(std::function<void()> network_done) override {
    [[maybe_unused]] const ssize_t n = ::write(1, "network steps done\n", 19);
    if (network_done) network_done();
    for (;;) ::pause();
  }
};

TEST(HandleExitTest, AStopWhoseNetworkStepsAreDoneEndsTheProcessWithoutWaitingForTheBound) {
  constexpr auto kBound = 200s;  // far past what the test may take: ending at all shows it
  cli_test::Child child([&](int ready_fd) {
    HandlerHeldPart part;
    cli::HandleExit(part, kBound);
    cli_test::Child::SignalReady(ready_fd);
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.WaitReady()) << "the child did not install the watcher";
  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  const cli_test::ChildResult r = child.Finish();
  EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "network steps done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, kBound / 2);
}

TEST(HandleExitTest, AStopThatNeverReturnsEndsTheProcessWithStatus0AfterTheBound) {
  cli_test::Child child([](int ready_fd) {
    StuckPart part(ready_fd);
    cli::HandleExit(part, 300ms);
    cli_test::Child::SignalReady(ready_fd);
    for (;;) ::pause();
  });
  ASSERT_TRUE(child.WaitReady()) << "the child did not install the watcher";
  const auto signalled = std::chrono::steady_clock::now();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.WaitReady()) << "Stop did not begin";
  child.Signal(SIGTERM);  // a second signal changes nothing
  const cli_test::ChildResult r = child.Finish();
  EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "stop\n");
  EXPECT_EQ(r.err, "");
  // Not before the bound: Stop had its time.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 300ms);
}

}  // namespace
