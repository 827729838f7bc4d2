// mqtt/session/settings.hpp: what the application sets for its session (Options) and what it is told
// about the connection (ConnectionEvent). Shared by the session and the client; plain values, no
// behaviour.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.hpp"
#include "mqtt/codec/message.hpp"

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

struct Options {
  std::string broker;  // the broker URI as given ("tcp://host:port", "host:port", ":port", "ws://...")
  std::string client_id;
  std::string username;  // sent only when not empty
  std::string password;  // sent only when not empty and a user name is sent
  bool clean_session = true;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds max_reconnect_interval{std::chrono::minutes(10)};
  std::chrono::milliseconds first_reconnect_pause{std::chrono::seconds(1)};  // doubles after each failure
  // A connection that lasts this long with every subscription in place resets the pauses: the first
  // attempt after its loss goes at once. One lost sooner counts as a failed attempt.
  std::chrono::milliseconds reset_pauses_after{std::chrono::seconds(5)};
  std::chrono::milliseconds write_wait{std::chrono::seconds(30)};  // how long a caller waits for the writer
  // A connection that takes none of the bytes waiting to be written for this long counts as lost (a
  // broker that stopped reading); 0: never.
  std::chrono::milliseconds write_stall_timeout{std::chrono::seconds(30)};
  bool auto_reconnect = true;
  // Receives every message that no attached handler covers. May be empty (such messages are dropped).
  MessageHandler default_handler;
  // Called on one of the client's threads; must return quickly and must not call disconnect.
  std::function<void(const ConnectionEvent&)> on_connection_event;
};

}  // namespace mqtt
