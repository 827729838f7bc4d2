// mqtt/session/actions.hpp: what the session answers: one ordered sequence of actions of one closed
// set, for the engine (mqtt/client/) to carry out in order, and the values they carry (the state, the
// subscription records, the connection events). Plain values, no behaviour.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "mqtt/codec/packet.hpp"

namespace mqtt {

// The session reads no clock: each input says when it happens, on this clock.
using SessionClock = std::chrono::steady_clock;
using SessionTime = SessionClock::time_point;

enum class SessionState { kDisconnected, kConnecting, kConnected, kReconnecting };

// A network connection, numbered by the session across the client's life so that a late report of an
// old one is known; 0 names none.
using ConnId = std::uint64_t;
// An operation of the application (connect, subscribe, unsubscribe, a publication at QoS 1 or 2),
// named by the engine; the session completes each one exactly once. 0 names none.
using OpId = std::uint64_t;
// The engine's name for what runs the messages of one subscription (its handler); the session only
// keeps it with the filter.
using SubscriptionKey = std::uint64_t;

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

// One subscription record: what the delivery runs for a received topic and what is subscribed again
// after a reconnection. One per filter as matched locally, in first-attach order.
struct Subscription {
  std::string match;     // the filter as matched locally ($share/<group>/ and $queue/ removed)
  std::string filter;    // as sent
  std::uint8_t qos = 0;  // as requested
  SubscriptionKey key = 0;
  bool operator==(const Subscription&) const = default;
};
using Subscriptions = std::vector<Subscription>;

// The actions. Those that name a connection that is no longer the one they meant (closed meanwhile)
// are dropped by the engine. Within the answer to one input, act::Deliver, Request, Publish, Disconnect
// and Stop come before any network step (Open, Handshake, Read, Start, Close, Timer), so that the engine
// may carry out the network steps and what follows them on the io thread and the rest on the thread
// that made the call.
namespace act {

// ---- network steps: the io thread's ----

// Open `conn`, within `timeout`; then tell on_opened or on_open_failed. A Close of `conn` before either
// gives it up: a stream that opens later is closed at once.
struct Open {
  ConnId conn = 0;
  std::chrono::milliseconds timeout{0};
};
// Write `connect` (the CONNECT) on `conn`, opened and not yet carrying the session, then read as
// Read says. A failure goes to on_lost.
struct Handshake {
  ConnId conn = 0;
  packet::Bytes connect;
};
// Read once what arrives on `conn` (at most `max` bytes) and hand it to on_bytes: the answer to the
// CONNECT. A failure (the end of the stream too) goes to on_lost.
struct Read {
  ConnId conn = 0;
  std::size_t max = 0;
};
// `conn` carries the session from now on: the writer opens on it and the delivery thread reads it,
// beginning with `leftover`, the bytes that came behind the CONNACK.
struct Start {
  ConnId conn = 0;
  packet::Bytes leftover;
};
// Close `conn`; what it still reports is ignored.
struct Close {
  ConnId conn = 0;
};
// Call on_timer at `at`, in place of any earlier wake-up; none: no wake-up.
struct Timer {
  std::optional<SessionTime> at;
};

// ---- writes on the connection that carries the session ----

// A small packet behind the write under way, copied, never blocking.
struct Write {
  ConnId conn = 0;
  packet::Bytes bytes;
};
// Tell on_backlog how many bytes of small packets wait behind the write under way on `conn`.
struct Backlog {
  ConnId conn = 0;
};
// A SUBSCRIBE or an UNSUBSCRIBE, written from the calling thread, which waits for the writer until
// `until` at the latest; tell on_taken once the writer took it, then handed what became of it.
struct Request {
  ConnId conn = 0;
  std::uint16_t packet_id = 0;
  packet::Bytes bytes;
  SessionTime until{};
};
// The caller's PUBLISH at QoS 1 or 2, written like a Request: `publication` carries the packet
// identifier, its topic and payload are the caller's bytes (written where they lie).
struct Publish {
  ConnId conn = 0;
  packet::Publish publication;
  SessionTime until{};
};
// The DISCONNECT on `conn`, as its last packet: the writer takes and writes it within `quiesce`, or
// it is given up.
struct Disconnect {
  ConnId conn = 0;
  packet::Bytes bytes;
  std::chrono::milliseconds quiesce{0};
};

// ---- the application's ----

// Hand `message` to the handlers, now: before the acknowledgement that follows. Its views are the
// bytes of the input that asked for it.
struct Deliver {
  packet::Publish message;
};
// Complete operation `op` with `error` (none: success).
struct Complete {
  OpId op = 0;
  rc::Error error;
};
// Tell the application `event`.
struct Report {
  ConnectionEvent event;
};

// ---- what the session publishes for the calls that do not take its lock ----

// The session is in `state` from now on.
struct State {
  SessionState state = SessionState::kDisconnected;
};
// The subscription records are `records` from now on (a table that never changes once made).
struct Records {
  std::shared_ptr<const Subscriptions> records;
};

// ---- the end ----

// The session needs the network no more: close every connection and stop the network and the
// delivery, after the actions before this one. No wake-up is due any more.
struct Stop {};

}  // namespace act

using Action = std::variant<act::Open, act::Handshake, act::Read, act::Start, act::Close, act::Timer,
                            act::Write, act::Backlog, act::Request, act::Publish, act::Disconnect,
                            act::Deliver, act::Complete, act::Report, act::State, act::Records, act::Stop>;
using Actions = std::vector<Action>;

}  // namespace mqtt
