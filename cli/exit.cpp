#include "cli/exit.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/line_queue.hpp"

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

enum class Stopped { kReturned, kNetworkDone, kBound };

// Runs p.Stop() on a thread of its own and waits for it at most `bound`: until it returned, or until
// its network steps are done while it still waits for a message handler. A thread cannot be taken
// back from code that blocks, so one still in Stop is left behind: the process ends under it right
// after.
Stopped StopWithin(service::Part& p, std::chrono::milliseconds bound) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool network_done = false;
    bool returned = false;
  };
  auto state = std::make_shared<Done>();
  auto mark = [state](bool Done::*what) {
    std::lock_guard lock(state->mu);
    (*state).*what = true;
    state->cv.notify_all();
  };
  try {
    std::thread([&p, mark] {
      p.Stop([mark] { mark(&Done::network_done); });
      mark(&Done::returned);
    }).detach();
  } catch (const std::system_error&) {
    p.Stop();  // no thread to be had: stop here, without a bound
    return Stopped::kReturned;
  }
  std::unique_lock lock(state->mu);
  if (!state->cv.wait_for(lock, bound, [&] { return state->returned || state->network_done; }))
    return Stopped::kBound;
  if (state->returned) return Stopped::kReturned;
  // What is left is the handler's. It may be about to return; a moment for it, no more.
  state->cv.wait_for(lock, std::chrono::milliseconds(100), [&] { return state->returned; });
  return state->returned ? Stopped::kReturned : Stopped::kNetworkDone;
}

}  // namespace

void HandleExit(service::Part& p, std::chrono::milliseconds stop_bound, std::function<void()> on_signal) {
  const sigset_t signals = TerminationSignals();
  // Blocked before the watcher starts, so that it inherits the mask and never runs the handler.
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::thread thread([&p, signals, stop_bound, on_signal = std::move(on_signal)] {
    int sig = 0;
    while (::sigwait(&signals, &sig) != 0) {
    }
    if (on_signal) on_signal();
    // End at once after Stop: the main thread may be in the middle of its own clean-up, and static
    // destructors must not run under it. The queued lines get a bounded time to go out instead; stdio
    // is flushed only after a Stop that returned: the output nobody reads may be what holds the
    // handler, and a flush would block on it too.
    const bool returned = StopWithin(p, stop_bound) == Stopped::kReturned;
    logging::DrainStandardStreams(logging::kExitDrainBound);
    if (returned) {
      std::fflush(stdout);
      std::fflush(stderr);
    }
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
