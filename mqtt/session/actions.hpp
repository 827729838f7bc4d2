// mqtt/session/actions.hpp: what the session tells the application about the connection.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"

namespace mqtt {

// Something the application may want to know about the connection; the client itself reports nothing.
struct ConnectionEvent {
  enum class Kind {
    kConnectionLost,   // error: the cause; pause: the wait before the first attempt to reconnect (0: at once)
    kReconnectFailed,  // an attempt to reconnect failed; error: why; pause: the wait before the next attempt
    kReconnected,      // the session is connected again; resubscription follows
    // filter: the filter; error: why (a failure or the broker's refusal). A refusal or a missing
    // SUBACK also ends that connection, and reconnection starts again.
    kResubscribeFailed,
  };
  Kind kind;
  std::string filter;
  rc::Error error;
  std::chrono::milliseconds pause{0};
};

}  // namespace mqtt
