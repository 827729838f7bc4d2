// base/mutex.hpp: a mutex and its scoped lock that Clang's thread-safety analysis knows (libstdc++'s
// std::mutex carries no annotations), with the waits of a condition variable on the held lock, and a
// owner thread: a capability that one thread holds for the code that only it may run.
// Mutex and MutexLock as std::mutex and std::unique_lock; OwnerThread needs no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/thread_annotations.hpp"

namespace rc {

class RC_CAPABILITY("mutex") Mutex {
 public:
  void lock() RC_ACQUIRE() { mu_.lock(); }
  void unlock() RC_RELEASE() { mu_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction. wait and wait_until let go of it while they block and
// hold it again when they return, as the analysis assumes of a call that requires it.
class RC_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) RC_ACQUIRE(mu) : lock_(mu.mu_) {}
  ~MutexLock() RC_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits for a notification of `cv` (or a spurious wake-up): callers loop on their condition.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  // The same, until `at` at the latest.
  template <class Clock, class Duration>
  std::cv_status wait_until(std::condition_variable& cv, const std::chrono::time_point<Clock, Duration>& at) {
    return cv.wait_until(lock_, at);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

// The code that only one thread runs (the io thread's, say), as a capability: the thread takes it when
// it starts and gives it back when it ends (a thread that joined it may take it then); functions that
// only that thread may call require it, and a callback of that thread asserts it.
class RC_CAPABILITY("thread") OwnerThread {
 public:
  // On the thread itself.
  void take() RC_ACQUIRE() { id_.store(std::this_thread::get_id(), std::memory_order_relaxed); }
  void give_back() RC_RELEASE() { id_.store(std::thread::id(), std::memory_order_relaxed); }
  // Any thread: whether the calling thread holds it.
  bool held() const { return id_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
  // A callback that runs only on the owner thread (an io thread's handler): tells the analysis.
  void assert_held() const RC_ASSERT_CAPABILITY(this) {}

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace rc
