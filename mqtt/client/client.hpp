// mqtt/client/client.hpp: our MQTT 3.1.1 client (fallback to 3.1), as the service's bus session uses it.
// One io thread opens connections and runs the timers; one delivery thread reads the connection (over
// TCP itself, otherwise through the io thread) into a fixed read buffer and runs message handlers one
// at a time in arrival order, so a slow handler stops the reading of the socket instead of growing a
// queue. While packets arrive close together for a while (tens of thousands a second), a read over TCP
// first waits a little, at most 0.2 ms, for a few more, so that one read and one write of their relays
// serve several of them; at lower rates every packet is read as it arrives. The client writes nothing
// to stdout or stderr, and its threads block SIGINT and SIGTERM. Its threads, what each owns and its
// locks: mqtt/client/README.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "mqtt/client/message.hpp"
#include "mqtt/client/token.hpp"
#include "mqtt/session/actions.hpp"
#include "mqtt/session/settings.hpp"
#include "mqtt/transport/settings.hpp"

namespace mqtt {

// What the application sets, by the layer that uses it: where the broker is (the transport), the
// protocol's settings (the session), and the engine's own: what runs the messages that no handler
// covers and what hears of the connection.
struct Options {
  TransportSettings transport;
  SessionSettings session;
  // Receives every message that no attached handler covers. May be empty (such messages are dropped).
  MessageHandler default_handler;
  // Called on one of the client's threads; must return quickly and must not call disconnect.
  std::function<void(const ConnectionEvent&)> on_connection_event;
};

class Client {
 public:
  explicit Client(Options options);
  // Disconnects without waiting (quiesce 0) and joins the client's threads.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Opens the session: 3.1.1 first, then once more at 3.1 on a new connection. Safe from any thread.
  // After a loss the client reconnects on its own and subscribes the attached filters again; the
  // session counts as connected from the CONNACK on.
  Token connect();

  // Attaches `handler` to `filter` at once (one handler per filter string; a second attach replaces
  // it), then sends SUBSCRIBE. Completes on the SUBACK; a refusal (0x80) fails it with
  // "subscription refused by the broker", no SUBACK within the connect time-out after the write with
  // "subscribe was broken by timeout". Safe from any thread, also from inside a handler.
  Token subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler);

  // One UNSUBSCRIBE with every filter, in order; the handlers are detached as soon as the writer took
  // the packet. Completes on the UNSUBACK, or fails with "unsubscribe was broken by timeout" when none
  // came within the connect time-out after the write. Safe from any thread, also from inside a handler.
  Token unsubscribe(const std::vector<std::string>& filters);

  // One PUBLISH. The call returns once the writer no longer needs the payload (written, copied, or
  // failed), at most write_wait later; it is copied only when the connection does not take it at once
  // and it is small (64 KiB). While reconnecting, QoS 0 completes at once and nothing is sent. A QoS 0
  // relay from a handler of bytes it received, while more received packets wait behind the current one,
  // returns at once and goes out in one write with the next ones, at the latest when the delivery thread
  // is through the packets it has read, or 2 to 4 ms after the call when a later handler runs long. A QoS 0
  // publication from a handler waits for the writer at most 0.1 s after the write under way stopped being
  // taken by the connection: then it is dropped (no error; counted by dropped_publications) rather than
  // holding the delivery thread. Safe from any thread, also from inside a handler.
  Token publish(std::string_view topic, std::uint8_t qos, bool retain, std::string_view payload);

  // Ends the session: DISCONNECT within `quiesce`, then closes the connection and waits for the
  // client's threads, a running handler included. A second call does nothing. Never from a handler.
  void disconnect(std::chrono::milliseconds quiesce);
  // The same; `network_done` runs on the calling thread once the DISCONNECT went out (or `quiesce`
  // passed) and the connection is closed, before the wait for a running handler, so that a caller can
  // end the process without that wait when a handler never returns.
  void disconnect(std::chrono::milliseconds quiesce, std::function<void()> network_done);

  bool is_connected() const;

  // Since when the delivery thread has been busy with what it read last (the handlers of those
  // packets), or nullopt while it waits for the network (bytes to read, or a connection to take a
  // handler's write) or for a connection. A watchdog reads it to tell a delivery that hangs from an
  // idle one. Safe from any thread; lock-free.
  std::optional<std::chrono::steady_clock::time_point> busy_since() const;

  // The QoS 0 publications of handlers dropped because the connection was not taking bytes, since the
  // client was made. Safe from any thread; lock-free.
  std::uint64_t dropped_publications() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mqtt
