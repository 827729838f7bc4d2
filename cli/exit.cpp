#include "cli/exit.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace cli {

namespace {

// The signal queue. The handler may run on any thread that leaves SIGINT and SIGTERM unblocked, so it
// only touches a lock-free counter and writes one byte into a pipe that the watcher reads. The pipe
// holds at most two bytes ever: the signal the watcher takes and one that waits; the rest are dropped.
int queue_read_fd = -1;
int queue_write_fd = -1;
std::atomic<int> queued{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnTerminationSignal(int) {
  const int saved_errno = errno;
  if (queued.fetch_add(1, std::memory_order_relaxed) < 2) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(queue_write_fd, &byte, 1);
  }
  errno = saved_errno;
}

[[noreturn]] void Watch(service::Part& p) {
  char byte;
  while (::read(queue_read_fd, &byte, 1) < 0 && errno == EINTR) {
  }
  p.Stop();
  // End at once: the main thread may be in the middle of its own clean-up, and static destructors
  // must not run under it. Buffered output is flushed by hand instead.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

void HandleExit(service::Part& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // without a queue the signals keep their default action
  queue_read_fd = fds[0];
  queue_write_fd = fds[1];
  // The handler must never block, whatever happens to the reader.
  ::fcntl(queue_write_fd, F_SETFL, ::fcntl(queue_write_fd, F_GETFL) | O_NONBLOCK);

  // SIGKILL is not registered: it can be neither caught nor redirected, and still ends the process.
  struct sigaction action = {};
  action.sa_handler = OnTerminationSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);

  // Keep the signals away from the main thread so that its blocking calls are not interrupted; the
  // watcher starts with this mask and unblocks them itself, so at least one thread always takes them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);

  std::thread([&p, mask] {
    ::pthread_sigmask(SIG_UNBLOCK, &mask, nullptr);
    Watch(p);
  }).detach();
}

}  // namespace cli
