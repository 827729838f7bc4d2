// mqtt/session/session.hpp: every protocol decision of the MQTT client, without I/O: the session state,
// the packet identifiers in use, the opening handshake (its bytes framed here) and its 3.1 fallback, the
// credentials sent, the keep-alive and the stuck writer, the pauses between reconnections, the
// subscription records and resubscription, the requests of the application and what completes them,
// what each received packet means, which acknowledgement it gets and that its handlers run first (QoS 2
// once), the write waits, the DISCONNECT and the order of the stop, and the failing of pending
// operations. The session reads no clock and names no thread, lock, socket or handler: each input says
// when it happens, and every input answers with actions appended to one ordered sequence of one closed
// set (mqtt/session/actions.hpp), which the engine (mqtt/client/) carries out in order; the engine makes
// no protocol decision. Operations and handlers are plain numbers (OpId, SubscriptionKey) that the
// engine maps to the application's tokens and handlers.
// Not thread-safe: the engine makes every call under one lock. The three static functions at the end
// (frame, check_publish, publish_error) are the exception, for the hot path: pure functions of their
// arguments (the settings the session was made with, the state it published last with act::State),
// they need no lock.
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
#include "mqtt/codec/packet.hpp"
#include "mqtt/session/actions.hpp"
#include "mqtt/session/settings.hpp"

namespace mqtt {

class Session {
 public:
  explicit Session(SessionSettings settings);

  // ---- calls of the application ----

  // Starts the session: the first attempt at 3.1.1, once more at 3.1 after a refusal or a bad answer.
  // `uri_user` and `uri_password` are the user information of the broker URI, which takes the place of
  // the settings' credentials (a URI user name without a password keeps the settings' password); an
  // empty user name or password is none, and a password goes only with a user name. Refused at once
  // (kComplete with the reason, state unchanged) when not disconnected or when the client id or a credential
  // is longer than a packet can carry; otherwise `op` completes when the session is connected or every
  // attempt failed.
  void connect(SessionTime now, OpId op, std::optional<std::string> uri_user,
               std::optional<std::string> uri_password, Actions& out);

  // A SUBSCRIBE, an UNSUBSCRIBE or a publication at QoS 1 or 2: a Request (Publish), or kComplete at
  // once when refused (not connected, a bad filter or publication, no identifier left) or when there
  // is nothing to ask.
  // subscribe records `filter` with `key`, for the delivery and for resubscription, even when no
  // identifier is left (act::Records, before the request): one record per filter as matched locally,
  // in first-attach order; a later attach replaces the key, the form sent and the QoS, and keeps the
  // place.
  void subscribe(SessionTime now, std::string_view filter, std::uint8_t qos, SubscriptionKey key, OpId op,
                 Actions& out);
  void unsubscribe(SessionTime now, const std::vector<std::string>& filters, OpId op, Actions& out);
  // `publication` without its packet identifier; its views must stay valid until the Publish action
  // was carried out.
  void publish(SessionTime now, const packet::Publish& publication, OpId op, Actions& out);

  // The writer took request `packet_id`: an UNSUBSCRIBE's filters leave the records (act::Records) and
  // are no longer subscribed again after a reconnection. Nothing else follows, so the engine may call
  // it with the writer's lock held.
  void on_taken(SessionTime now, std::uint16_t packet_id, Actions& out);

  // What became of writing request `packet_id`. Written: its answer is awaited (a SUBSCRIBE's or an
  // UNSUBSCRIBE's for at most the connect time-out). Otherwise the request fails with the matching text;
  // `io_text` is the network layer's text of a failed write.
  enum class Handed { kWritten, kTimeout, kClosed, kFailed };
  void handed(SessionTime now, std::uint16_t packet_id, Handed outcome, std::string_view io_text,
              Actions& out);

  // Ends the session, in this order: the DISCONNECT when connected (written within `quiesce`), the
  // state, every pending operation failed ("connection lost before ... completed", the connect
  // operation "not Connected"), then act::Stop. Nothing is reported, since the application is the one
  // stopping; a later connect starts afresh. Also when already disconnected, for the Stop.
  void disconnect(SessionTime now, std::chrono::milliseconds quiesce, Actions& out);

  // ---- what the engine saw ----

  void on_opened(SessionTime now, ConnId conn, Actions& out);
  void on_open_failed(SessionTime now, ConnId conn, std::string_view text, Actions& out);
  // Bytes read on `conn` while its CONNACK is awaited (act::Handshake, act::Read), as they come: the
  // session frames them and decides (a first packet of another type fails the handshake by its first
  // byte alone, one larger than kMaxHandshakeRead as malformed), or asks to read on (act::Read).
  static constexpr std::size_t kMaxHandshakeRead = 512;
  void on_bytes(SessionTime now, ConnId conn, packet::View bytes, Actions& out);
  // A complete packet, a PUBLISH among them (frame gives a QoS 0 one to the handlers without it). While
  // the CONNACK is awaited, a packet of another type fails the handshake by its type alone, so it may be
  // given as soon as its first byte is known, body empty. A PUBLISH at QoS 1 or 2 is handed to the
  // handlers (act::Deliver) before its acknowledgement (PUBACK, PUBREC) is written; a QoS 2 one only
  // once: its packet identifier is kept until its PUBREL, and a repeat (DUP) before that is only
  // acknowledged again. The acknowledgements of received messages are followed by act::Backlog.
  void on_packet(SessionTime now, ConnId conn, const packet::FixedHeader& h, packet::View body, Actions& out);
  // Bytes that cannot be a packet (a remaining length over four bytes, a CONNACK too large, a PUBLISH
  // that does not decode).
  void on_malformed(SessionTime now, ConnId conn, Actions& out);
  // Reading or writing `conn` failed; `text` is the network layer's ("EOF").
  void on_lost(SessionTime now, ConnId conn, std::string_view text, Actions& out);
  // The answer to act::Backlog: the acknowledgements waiting behind a stuck write on `conn` came to
  // `backlog` bytes. A broker that makes more of them while it does not read ours is given up rather
  // than buffered for.
  static constexpr std::size_t kMaxControlBacklog = 64 * 1024;
  void on_backlog(SessionTime now, ConnId conn, std::size_t backlog, Actions& out);

  // The wake-up asked for by act::Timer (an early or repeated one does no harm). `last_in` and
  // `last_out` are when bytes last arrived and when a write last ended, for the keep-alive;
  // `write_stuck_since`, when the write under way stopped making progress (none while nothing waits to
  // be written). A connection that takes nothing for the stall time-out counts as lost, as one that
  // does not answer.
  void on_timer(SessionTime now, SessionTime last_in, SessionTime last_out, Actions& out,
                std::optional<SessionTime> write_stuck_since = {});

  // ---- pure functions, for the hot path: no lock ----

  // What the bytes at the front of the carrying connection's read buffer hold: a QoS 0 PUBLISH
  // (kPublish, decoded where it lies), which goes to the handlers as it is, with no decision to make;
  // any other packet (kPacket), which goes to on_packet; bytes that are no packet (kMalformed), which
  // go to on_malformed; or too little (kNeedMore: `size` says how many bytes the packet needs in all,
  // at least). `more`: another whole packet follows this one.
  struct Frame {
    enum class Kind { kNeedMore, kMalformed, kPublish, kPacket } kind = Kind::kNeedMore;
    std::size_t size = 0;  // the packet's bytes, or those needed
    packet::FixedHeader header;
    packet::View body;
    packet::Publish publish;  // kPublish
    bool more = false;
  };
  static Frame frame(packet::View avail);

  // A publication of the application judged before anything is written, by the session's `settings` in
  // the state it published last (`published`): send it, waiting for the writer at most `wait` (from the
  // moment the writer is asked); drop it (QoS 0 while reconnecting: no error, nothing sent); or refuse it
  // with `error`. The engine judges a QoS 0 publication with this alone and writes it itself; one at QoS 1 or
  // 2 goes to publish(), which judges it the same way.
  enum class Verdict { kSend, kDrop, kRefuse };
  struct PublishCheck {
    Verdict verdict = Verdict::kSend;
    rc::Error error;
    std::chrono::milliseconds wait{0};
  };
  static PublishCheck check_publish(const SessionSettings& settings, SessionState published, std::uint8_t qos,
                                    std::size_t topic_size, std::size_t payload_size);
  // What a QoS 0 publication's write that did not happen tells its caller ("publish was broken by
  // timeout", "connection lost before Publish completed", the network layer's `io_text`).
  static rc::Error publish_error(Handed outcome, std::string_view io_text);

 private:
  enum class Link { kNone, kOpening, kHandshake, kUp };
  struct Pending {
    enum Kind { kSubscribe, kUnsubscribe, kPublish, kResubscribe } kind;
    OpId op = 0;                            // none for a resubscription
    std::string filter;                     // a resubscription's
    std::optional<SessionTime> deadline;    // of the answer, once written
    std::vector<std::string> filters = {};  // an unsubscription's
  };

  void set_state(SessionState s, Actions& out);
  rc::Error request_refusal() const;
  // An identifier for a new request, or none after completing its operation with the text saying so.
  std::optional<std::uint16_t> request_id(Pending p, Actions& out);
  void detach(const std::vector<std::string>& filters, Actions& out);
  std::optional<std::uint16_t> take_id(Pending p);
  void drop_pending(std::uint16_t id);
  void set_deadline(std::uint16_t id, SessionTime at);

  void open(SessionTime now, std::uint8_t level, bool may_fall_back, Actions& out);
  // `return_code`: the refusing CONNACK's, 0 when the handshake failed otherwise.
  void handshake_failed(SessionTime now, rc::Error error, Actions& out, std::uint8_t return_code = 0);
  void on_connack(SessionTime now, const packet::FixedHeader& h, packet::View body, packet::View rest,
                  Actions& out);
  void attempt_failed(SessionTime now, rc::Error error, Actions& out);
  // Waits the next pause before the next attempt; returns it.
  std::chrono::milliseconds pause(SessionTime now);
  void connected(SessionTime now, packet::View rest, Actions& out);
  void resubscribe(SessionTime now, Actions& out);
  void all_in_place(SessionTime now);
  void control(SessionTime now, const packet::FixedHeader& h, packet::View body, Actions& out);
  void received(SessionTime now, const packet::Publish& p, Actions& out);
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
  // Appends act::Timer when the next wake-up differs from the one the engine knows.
  void schedule(Actions& out);

  const SessionSettings settings_;
  std::optional<std::string> username_, password_;  // as sent

  SessionState state_ = SessionState::kDisconnected;
  OpId connect_op_ = 0;
  std::uint8_t level_ = 4;  // the level that worked; reconnections stay at it

  // The network connection.
  ConnId conn_ = 0;
  ConnId last_conn_ = 0;
  Link link_ = Link::kNone;
  std::uint8_t attempt_level_ = 4;
  bool may_fall_back_ = false;
  std::optional<SessionTime> handshake_deadline_;  // of the opening, then of its CONNACK
  rc::Error refused_at_311_;    // the broker's refusal of 3.1.1 (a code above 1) while 3.1 is tried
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

  std::shared_ptr<const Subscriptions> records_ = std::make_shared<Subscriptions>();
  std::optional<SessionTime> announced_;  // the wake-up the engine was last asked for
};

}  // namespace mqtt
