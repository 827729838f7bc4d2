// mqtt/client/token.hpp: the completion token that connect, subscribe, unsubscribe and publish return.
// wait() blocks without a time-out until the operation is complete; error() is read after the wait.
// A token completes once; later completions have no effect. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"

namespace mqtt {

namespace detail {
// Shared state between a token and the operation that completes it.
struct TokenState {
  rc::Mutex mu;
  std::condition_variable cv;
  bool done RC_GUARDED_BY(mu) = false;
  rc::Error error RC_GUARDED_BY(mu);

  // Completes the token with `e`; returns false (and changes nothing) when it was already complete.
  bool complete(rc::Error e = {}) RC_EXCLUDES(mu) {
    {
      rc::MutexLock lock(mu);
      if (done) return false;
      done = true;
      error = std::move(e);
    }
    cv.notify_all();
    return true;
  }
};
}  // namespace detail

class Token {
 public:
  // A token that is already complete, with `error` (none by default). Costs no allocation.
  explicit Token(rc::Error error = {}) : immediate_(std::move(error)) {}
  // A token completed later through `state`.
  explicit Token(std::shared_ptr<detail::TokenState> state) : state_(std::move(state)) {}

  // Blocks until the operation is complete.
  void wait() const {
    if (!state_) return;
    rc::MutexLock lock(state_->mu);
    while (!state_->done) lock.wait(state_->cv);
  }
  // Waits at most `timeout`; true when the operation is complete.
  bool wait_for(std::chrono::milliseconds timeout) const {
    if (!state_) return true;
    const auto until = std::chrono::steady_clock::now() + timeout;
    rc::MutexLock lock(state_->mu);
    while (!state_->done) {
      if (lock.wait_until(state_->cv, until) == std::cv_status::timeout) return state_->done;
    }
    return true;
  }
  bool done() const {
    if (!state_) return true;
    rc::MutexLock lock(state_->mu);
    return state_->done;
  }
  // The failure, or none. Read it after wait().
  rc::Error error() const {
    if (!state_) return immediate_;
    rc::MutexLock lock(state_->mu);
    return state_->error;
  }

 private:
  std::shared_ptr<detail::TokenState> state_;
  rc::Error immediate_;
};

}  // namespace mqtt
