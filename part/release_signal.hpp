// part/release_signal.hpp: the one-shot signal that holds the arbiter's Start until Stop fires it.
// It carries no value; a fire before the wait makes the wait return at once. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace part {

class ReleaseSignal {
 public:
  // Marks the signal as created (Start, once its subscriptions are in place).
  void create() {
    std::lock_guard lock(mu_);
    created_ = true;
  }
  // Fires the signal; every waiter returns. Firing again changes nothing.
  void fire() {
    {
      std::lock_guard lock(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // Blocks until the signal has been fired.
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return fired_; });
  }
  bool created() const {
    std::lock_guard lock(mu_);
    return created_;
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool created_ = false;
  bool fired_ = false;
};

}  // namespace part
