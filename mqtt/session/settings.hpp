// mqtt/session/settings.hpp: the session's settings: who the client is, the timings of the protocol
// and of reconnection. Their defaults are the service's session settings; callers change only what
// they mean to. Plain values, no behaviour.
#pragma once

#include <chrono>
#include <string>

namespace mqtt {

struct SessionSettings {
  std::string client_id;
  // Sent only when not empty (a password only with a user name). User information in the broker URI
  // takes their place.
  std::string username;
  std::string password;
  bool clean_session = true;
  std::chrono::milliseconds keep_alive{std::chrono::seconds(30)};
  std::chrono::milliseconds ping_timeout{std::chrono::seconds(10)};
  // Bounds the opening of a connection, the wait for its CONNACK, and the wait for each SUBACK and
  // UNSUBACK after its request was written.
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
};

}  // namespace mqtt
