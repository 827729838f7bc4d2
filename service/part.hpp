// service/part.hpp: the contract of a service that the command starts on its main thread.
#pragma once

#include <functional>

#include "base/error.hpp"

namespace service {

class Part {
 public:
  virtual ~Part() = default;
  // Begins the part's work and holds the calling thread until Stop releases it; then returns no
  // error. When the part cannot begin, returns that error at once without holding the thread.
  virtual rc::Error Start() = 0;
  // Releases a held Start and ends the part's work. Safe from any thread, at any time after the part
  // is built (also before or during Start); only the first call acts, a concurrent call returns once
  // the first has finished, a later call returns at once. Reports nothing.
  virtual void Stop() = 0;
  // Stop that also calls `network_done` (once, on any thread) as soon as the stop's network steps are
  // done or have timed out: before Stop returns when what remains is waiting for a message handler
  // that does not return. The default calls it when Stop returns.
  virtual void Stop(std::function<void()> network_done) {
    Stop();
    if (network_done) network_done();
  }
};

}  // namespace service
