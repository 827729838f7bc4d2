#include "cli/exit.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/child.hpp"

namespace {

// Records each Stop on standard output without buffering, reports that stopping has begun, and then
// lingers so that the signals sent meanwhile arrive while the stop is still under way.
class RecordingPart : public service::Part {
 public:
  explicit RecordingPart(int ready_fd) : ready_fd_(ready_fd) {}
  rc::Error Start() override { return rc::Error(); }
  void Stop() override {
    Write("stop\n");
    cli_test::Child::SignalReady(ready_fd_);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Write("stopped\n");
  }

 private:
  static void Write(const std::string& text) {
    [[maybe_unused]] const ssize_t n = ::write(1, text.data(), text.size());
  }
  int ready_fd_;
};

size_t CountOf(const std::string& haystack, const std::string& needle) {
  size_t count = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1))
    ++count;
  return count;
}

TEST(HandleExitTest, FirstSignalStopsOnceAndExitsZero) {
  struct Case {
    const char* name;
    int first;
    std::vector<int> during_stop;  // sent once Stop has begun
    bool unblocked_thread;         // a thread started before HandleExit that leaves the signals open
  };
  std::vector<int> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(i % 2 == 0 ? SIGINT : SIGTERM);
  const Case cases[] = {
      {"interrupt", SIGINT, {}, false},
      {"terminate", SIGTERM, {}, false},
      {"burst while stopping", SIGINT, burst, false},
      {"burst with a thread that does not block the signals", SIGTERM, burst, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cli_test::Child child([&](int ready_fd) {
      if (c.unblocked_thread) {
        std::thread([] {
          for (;;) ::pause();
        }).detach();
      }
      // Buffered, since standard output is a pipe: lost unless the watcher flushes before it exits.
      std::printf("written before the watcher\n");
      RecordingPart part(ready_fd);  // the body never returns, so it outlives the watcher
      cli::HandleExit(part);
      std::printf("written after the watcher\n");
      cli_test::Child::SignalReady(ready_fd);
      for (;;) ::pause();  // the main thread stays busy elsewhere, as when it is held in Start
    });
    ASSERT_TRUE(child.WaitReady()) << "the child did not install the watcher";
    child.Signal(c.first);
    ASSERT_TRUE(child.WaitReady()) << "Stop did not begin";
    for (int sig : c.during_stop) child.Signal(sig);
    const cli_test::ChildResult r = child.Finish();
    EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(CountOf(r.out, "stop\n"), 1u) << r.out;
    EXPECT_EQ(CountOf(r.out, "stopped\n"), 1u) << r.out;
    EXPECT_EQ(CountOf(r.out, "written before the watcher\n"), 1u) << r.out;
    EXPECT_EQ(CountOf(r.out, "written after the watcher\n"), 1u) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
