// mqtt/session/session.hpp: every protocol decision of the MQTT client, without I/O: the session state,
// the packet identifiers in use, the opening handshake (its bytes framed here) and its 3.1 fallback, the
// credentials sent, the keep-alive and the stuck writer, the pauses between reconnections, the
// subscription records (with the handlers the delivery runs) and resubscription, the requests of the
// application and what completes them, what each received packet means and which acknowledgement it
// gets (QoS 2 once), the DISCONNECT, and the failing of pending operations. Each input says when it
// happens (the session reads no clock); the outputs are one closed set of actions for the engine
// (mqtt/client/), which owns the connections, the threads, the timer and the clock and carries the
// actions out: the engine makes no protocol decision. Operations are plain numbers (OpId); the engine
// maps them to the application's tokens.
// Not thread-safe: the engine makes every call under one lock and carries out the actions afterwards;
// the static functions (frame, whole_packet, check_publish, write_error) are pure and need no lock, and
// a subscription table once returned never changes, so its reader needs none either.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "mqtt/codec/message.hpp"
#include "mqtt/codec/packet.hpp"
#include "mqtt/session/actions.hpp"
#include "mqtt/session/settings.hpp"

namespace mqtt {

using SessionClock = std::chrono::steady_clock;
using SessionTime = SessionClock::time_point;

enum class SessionState { kDisconnected, kConnecting, kConnected, kReconnecting };

// An operation of the application (connect, subscribe, unsubscribe, a publication at QoS 1 or 2), named
// by the engine; the session completes each one once. 0 names none.
using OpId = std::uint64_t;

// One thing the engine must do, in the order given.
struct Action {
  enum class Kind {
    kOpen,        // open network connection `conn`, then tell on_opened or on_open_failed
    kWrite,       // write `bytes` on `conn`: the CONNECT of a connection being opened (then read the
                  // answer into on_bytes), afterwards a small packet behind the write under way,
                  // never blocking
    kStart,       // `conn` carries the session from now on: the CONNACK was accepted; `bytes` are
                  // what came behind it, the first bytes of the connection's packets
    kClose,       // close `conn`; what it still reports is ignored
    kTimer,       // call on_timer at `at`, in place of any earlier wake-up; no `at`: no wake-up
    kComplete,    // complete operation `op` with `error`
    kReport,      // tell the application `event`
    kDisconnect,  // write `bytes` (DISCONNECT) on `conn` as its last packet, within the stop's quiesce
    kRequest,     // write request `packet_id` on `conn` from the calling thread, waiting for the writer
                  // at most the write wait: `bytes` (a SUBSCRIBE or an UNSUBSCRIBE), or when empty the
                  // caller's PUBLISH with that identifier; then tell on_taken once the writer took it,
                  // and handed what became of it
  };
  Kind kind;
  std::uint64_t conn = 0;
  packet::Bytes bytes = {};
  std::uint16_t packet_id = 0;
  std::optional<SessionTime> at = {};
  OpId op = 0;
  rc::Error error = {};
  ConnectionEvent event = {};
};
using Actions = std::vector<Action>;

class Session {
 public:
  // The client id, the clean-session flag, the timings and auto_reconnect of `options`; the rest is
  // the engine's.
  explicit Session(const SessionSettings& settings);

  SessionState state() const { return state_; }
  // When on_timer is due next; none when nothing waits for time.
  std::optional<SessionTime> wake_at() const { return announced_; }

  // ---- calls of the application ----

  // Why connect() is refused in the current state ("already connected or connecting"), or none.
  rc::Error connect_refusal() const;
  // Starts the session: the first attempt at 3.1.1, once more at 3.1 after a refusal or a bad answer.
  // Fails at once (state unchanged) when refused or when the client id or a credential is longer than a
  // packet can carry. `op` completes when the session is connected or every attempt failed.
  rc::Error connect(SessionTime now, std::optional<std::string> username, std::optional<std::string> password,
                    OpId op, Actions& out);

  // A SUBSCRIBE, an UNSUBSCRIBE or a publication at QoS 1 or 2: kRequest, or kComplete at once when
  // refused (not connected, a bad filter, no identifier left) or when there is nothing to ask.
  // subscribe records `filter` with its handler, for the delivery and for resubscription, even when
  // no identifier is left: one record per filter as matched locally, in first-attach order; a later
  // attach replaces the handler, the form sent and the QoS, and keeps the place.
  void subscribe(SessionTime now, std::string_view filter, std::uint8_t qos, MessageHandler handler, OpId op,
                 Actions& out);
  void unsubscribe(SessionTime now, const std::vector<std::string>& filters, OpId op, Actions& out);
  void publish(SessionTime now, OpId op, Actions& out);

  // The writer took request `packet_id`: an UNSUBSCRIBE's filters lose their handlers and are no
  // longer subscribed again after a reconnection. No action follows, so the engine may call it with
  // the writer's lock held.
  void on_taken(std::uint16_t packet_id);

  // The subscription records, for the delivery thread: a table that never changes once made (a change
  // makes a new one), so a reader may keep and use it without the lock; the version counts the changes.
  struct Subscription {
    std::string key;         // as matched locally ($share/<group>/ and $queue/ removed)
    std::string filter;      // as sent
    std::uint8_t qos = 0;    // as requested
    MessageHandler handler;  // runs for every message whose topic `key` matches
  };
  using Subscriptions = std::vector<Subscription>;
  std::shared_ptr<const Subscriptions> subscriptions() const { return subscriptions_; }
  std::uint64_t subscriptions_version() const { return subscriptions_version_; }

  // What became of writing request `packet_id`. Written: its answer is awaited (a SUBSCRIBE's or an
  // UNSUBSCRIBE's for at most the connect time-out). Otherwise the request fails with the matching text;
  // `io_text` is the network layer's text of a failed write.
  enum class Handed { kWritten, kTimeout, kClosed, kFailed };
  void handed(SessionTime now, std::uint16_t packet_id, Handed outcome, std::string_view io_text,
              Actions& out);
  // The text of a write that did not happen: "publish was broken by timeout", "connection lost before
  // Subscribe completed", ...
  enum class RequestKind { kSubscribe, kUnsubscribe, kPublish };
  static rc::Error write_error(RequestKind kind, Handed outcome, std::string_view io_text);

  // What publish does before anything is written, in state `s`: send it, drop it (QoS 0 while
  // reconnecting: no error, nothing sent), or refuse it with `*error`. Pure, for the caller's hot path.
  enum class PublishVerdict { kSend, kDrop, kRefuse };
  static PublishVerdict check_publish(SessionState s, std::uint8_t qos, std::size_t topic_size,
                                      std::size_t payload_size, rc::Error* error);

  // Ends the session: disconnected from now on, which also ends a reconnection. When it was
  // connected, asks for the DISCONNECT (kDisconnect).
  void disconnect(SessionTime now, Actions& out);
  // The engine has stopped its connections (after disconnect or before destruction): every pending
  // operation fails ("connection lost before ... completed", the connect token "not Connected");
  // nothing is reported, since the application is the one stopping.
  void stopped(SessionTime now, Actions& out);

  // ---- what the engine saw ----

  void on_opened(SessionTime now, std::uint64_t conn, Actions& out);
  void on_open_failed(SessionTime now, std::uint64_t conn, std::string_view text, Actions& out);
  // Bytes read on `conn` while its CONNACK is awaited, as they come: the session frames them and
  // decides (a first packet of another type fails the handshake by its first byte alone, one larger
  // than kMaxHandshakeRead as malformed). Reading goes on while neither kStart nor kClose came for
  // `conn`; at most kMaxHandshakeRead bytes at a time.
  static constexpr std::size_t kMaxHandshakeRead = 512;
  void on_bytes(SessionTime now, std::uint64_t conn, packet::View bytes, Actions& out);
  // A complete packet other than PUBLISH. While the CONNACK is awaited, a packet of another type fails
  // the handshake by its type alone, so it may be given as soon as its first byte is known, body empty.
  void on_packet(SessionTime now, std::uint64_t conn, const packet::FixedHeader& h, packet::View body,
                 Actions& out);
  // Bytes that cannot be a packet (a remaining length over four bytes, a CONNACK too large, a PUBLISH
  // that does not decode).
  void on_malformed(SessionTime now, std::uint64_t conn, Actions& out);
  // Reading or writing `conn` failed; `text` is the network layer's ("EOF").
  void on_lost(SessionTime now, std::uint64_t conn, std::string_view text, Actions& out);
  // What the bytes at the front of the carrying connection's read buffer hold. Pure and without the
  // session's lock, for the delivery thread's hot path: a PUBLISH is decoded where it lies and goes
  // to the handlers (at QoS 1 and 2 through on_publish first), another packet goes to on_packet, a
  // malformed one to on_malformed; kNeedMore says how many bytes the packet needs in all (at least).
  struct Frame {
    enum class Kind { kNeedMore, kMalformed, kPublish, kControl } kind = Kind::kNeedMore;
    std::size_t size = 0;  // the packet's bytes, or those needed
    packet::FixedHeader header;
    packet::View body;
    packet::Publish publish;  // kPublish
  };
  static Frame frame(packet::View avail);
  // Whether `avail` starts with a whole packet (the delivery thread's look ahead).
  static bool whole_packet(packet::View avail);
  // The acknowledgements waiting behind a stuck write on `conn` came to `backlog` bytes: a broker
  // that makes more of them while it does not read ours is given up rather than buffered for.
  static constexpr std::size_t kMaxControlBacklog = 64 * 1024;
  void on_backlog(SessionTime now, std::uint64_t conn, std::size_t backlog, Actions& out);

  // The wake-up asked for by kTimer (an early or repeated one does no harm). `last_in` and `last_out`
  // are when bytes last arrived and when a write last ended, for the keep-alive; `write_stuck_since`,
  // when the write under way stopped making progress (none while nothing waits to be written). A
  // connection that takes nothing for the stall time-out counts as lost, as one that does not answer.
  void on_timer(SessionTime now, SessionTime last_in, SessionTime last_out, Actions& out,
                std::optional<SessionTime> write_stuck_since = {});
  // A PUBLISH at QoS 1 or 2 received on `conn`: appends its acknowledgement (PUBACK, PUBREC) and
  // returns whether the handlers get it. A QoS 2 message is handed on once: its packet identifier is
  // kept until its PUBREL, and a repeat (DUP) before that is only acknowledged again.
  bool on_publish(SessionTime now, std::uint64_t conn, std::uint8_t qos, std::uint16_t packet_id,
                  Actions& out);

 private:
  enum class Link { kNone, kOpening, kHandshake, kUp };
  struct Pending {
    enum Kind { kSubscribe, kUnsubscribe, kPublish, kResubscribe } kind;
    OpId op = 0;                            // none for a resubscription
    std::string filter;                     // a resubscription's
    std::optional<SessionTime> deadline;    // of the answer, once written
    std::vector<std::string> filters = {};  // an unsubscription's
  };

  rc::Error request_refusal() const;
  // An identifier for a new request, or none after completing its operation with the text saying so.
  std::optional<std::uint16_t> request_id(Pending p, Actions& out);
  void detach(const std::vector<std::string>& filters);
  std::optional<std::uint16_t> take_id(Pending p);
  void drop_pending(std::uint16_t id);
  void set_deadline(std::uint16_t id, SessionTime at);

  void open(SessionTime now, std::uint8_t level, bool may_fall_back, Actions& out);
  void handshake_failed(SessionTime now, rc::Error error, Actions& out);
  void on_connack(SessionTime now, const packet::FixedHeader& h, packet::View body, packet::View rest,
                  Actions& out);
  void attempt_failed(SessionTime now, rc::Error error, Actions& out);
  // Waits the next pause before the next attempt; returns it.
  std::chrono::milliseconds pause(SessionTime now);
  void connected(SessionTime now, packet::View rest, Actions& out);
  void resubscribe(SessionTime now, Actions& out);
  void all_in_place(SessionTime now);
  void control(SessionTime now, const packet::FixedHeader& h, packet::View body, Actions& out);
  void on_suback(SessionTime now, const packet::Suback& s, Actions& out);
  // Ends the connection that carries the session. `failed_attempt`: it is ended because a resubscription
  // failed, so for the pauses it counts as a failed attempt and the resubscriptions still waiting are
  // abandoned silently (they are made again on the next connection).
  void lose(SessionTime now, rc::Error why, bool failed_attempt, Actions& out);
  void fail_pending(bool report_resubscriptions, Actions& out);
  void keep_alive(SessionTime now, SessionTime last_in, SessionTime last_out, Actions& out);
  std::chrono::milliseconds check_interval() const;
  void complete(OpId op, rc::Error error, Actions& out);
  void report(ConnectionEvent::Kind kind, std::string filter, rc::Error error, Actions& out,
              std::chrono::milliseconds pause = {});
  // Appends kTimer when the next wake-up differs from the one the engine knows.
  void schedule(Actions& out);

  // Settings.
  std::string client_id_;
  bool clean_session_;
  std::chrono::milliseconds keep_alive_, ping_timeout_, connect_timeout_, max_pause_, first_pause_,
      reset_pauses_after_, write_stall_timeout_;
  bool auto_reconnect_;
  std::optional<std::string> username_, password_;

  SessionState state_ = SessionState::kDisconnected;
  OpId connect_op_ = 0;
  std::uint8_t level_ = 4;  // the level that worked; reconnections stay at it

  // The network connection: numbered across the client's life, so a late report of an old one is known.
  std::uint64_t conn_ = 0;
  std::uint64_t last_conn_ = 0;
  Link link_ = Link::kNone;
  std::uint8_t attempt_level_ = 4;
  bool may_fall_back_ = false;
  std::optional<SessionTime> handshake_deadline_;
  packet::Bytes handshake_in_;  // the bytes read while the CONNACK is awaited

  // Reconnection.
  std::optional<SessionTime> pause_until_;
  std::chrono::milliseconds next_pause_{0};
  std::optional<SessionTime> settle_at_;  // when the connection counts as lasting
  bool settled_ = false;
  int resubscribing_ = 0;  // resubscriptions of this connection still unanswered

  // Keep-alive.
  SessionTime next_check_{};
  bool ping_outstanding_ = false;
  SessionTime ping_sent_{};
  SessionTime write_check_{};  // when to look at the write under way next (or give it up)

  // QoS 2 messages of this connection handed on and not yet released (PUBREL).
  std::set<std::uint16_t> received_qos2_;

  // Packet identifiers in use, and the answers awaited with a deadline.
  std::unordered_map<std::uint16_t, Pending> pending_;
  std::uint16_t last_id_ = 0;
  std::set<std::pair<SessionTime, std::uint16_t>> deadlines_;

  std::shared_ptr<const Subscriptions> subscriptions_ = std::make_shared<Subscriptions>();
  std::uint64_t subscriptions_version_ = 0;
  std::optional<SessionTime> announced_;
};

}  // namespace mqtt
