#include "cli/exit.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <thread>

namespace cli {

namespace {

// The signal queue is the kernel's pending set of the watcher thread: SIGINT and SIGTERM are blocked
// there and taken with sigwait, so a signal that comes while one is pending is merged into it, and
// after the first one nothing is ever read again.
//
// The main thread and the watcher block both signals; the MQTT client's threads block them too. A
// thread that leaves them open (a library's, say) would otherwise run the default action and kill
// the process, so the handler below sends the signal on to the watcher instead. pthread_kill is
// async-signal-safe, and the handler runs only on such threads, since the watcher blocks both.
std::atomic<pthread_t> watcher;  // written once, before the handler is installed
static_assert(std::atomic<pthread_t>::is_always_lock_free);

extern "C" void RedirectToWatcher(int sig) {
  const int saved_errno = errno;
  ::pthread_kill(watcher.load(std::memory_order_acquire), sig);
  errno = saved_errno;
}

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void HandleExit(service::Part& p) {
  const sigset_t signals = TerminationSignals();
  // Blocked before the watcher starts, so that it inherits the mask and never runs the handler.
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::thread thread([&p, signals] {
    int sig = 0;
    while (::sigwait(&signals, &sig) != 0) {
    }
    p.Stop();
    // End at once: the main thread may be in the middle of its own clean-up, and static destructors
    // must not run under it. Buffered output is flushed by hand instead.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  });
  watcher.store(thread.native_handle(), std::memory_order_release);
  thread.detach();

  // SIGKILL is not registered: it can be neither caught nor redirected, and still ends the process.
  struct sigaction action = {};
  action.sa_handler = RedirectToWatcher;
  action.sa_flags = SA_RESTART;
  action.sa_mask = signals;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace cli
