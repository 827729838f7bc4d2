#include "mqtt/session/session.hpp"

#include <algorithm>

#include "mqtt/codec/topic.hpp"

namespace mqtt {

namespace {

using std::chrono::milliseconds;

// The texts below reach callers through tokens and connection events; the service logs some of them
// and tests pin them. "output: keep" marks each: part of the output, to stay exactly as it is.
// clang-format off
constexpr std::string_view kNotConnected = "not Connected";  // output: keep
constexpr std::string_view kReconnecting = "not currently connected and ResumeSubs not set";  // output: keep
constexpr std::string_view kAlreadyConnected = "already connected or connecting";  // output: keep
constexpr std::string_view kNoIds = "no message IDs available";  // output: keep
constexpr std::string_view kLongClientId = "client identifier longer than 65535 bytes";  // output: keep
constexpr std::string_view kLongCredential = "user name or password longer than 65535 bytes";  // output: keep
constexpr std::string_view kLongTopic = "invalid Topic; longer than 65535 bytes";  // output: keep
constexpr std::string_view kInvalidQos = "invalid QoS";  // output: keep
constexpr std::string_view kTooLarge = "message too large for one packet";  // output: keep
constexpr std::string_view kNetworkError = "network Error : ";  // output: keep
constexpr std::string_view kNotConnack = "non-CONNACK first packet received";  // output: keep
constexpr std::string_view kBadConnack = "malformed CONNACK received";  // output: keep
constexpr std::string_view kNoConnack = "no answer to CONNECT within the connect time-out";  // output: keep
constexpr std::string_view kMalformed = "malformed packet received";  // output: keep
constexpr std::string_view kAcksNotWritten = "acknowledgements not written";  // output: keep
constexpr std::string_view kNoPingresp = "pingresp not received, disconnecting";  // output: keep
constexpr std::string_view kWriteStuck = "write made no progress, disconnecting";
constexpr std::string_view kRefused = "subscription refused by the broker";  // output: keep
constexpr std::string_view kNoSuback = "no SUBACK within the connect time-out";  // output: keep
constexpr std::string_view kUnexpectedSuback = "unexpected SUBACK";  // output: keep
constexpr std::string_view kUnexpectedUnsuback = "unexpected UNSUBACK";  // output: keep
constexpr std::string_view kSubscribeTimeout = "subscribe was broken by timeout";  // output: keep
constexpr std::string_view kUnsubscribeTimeout = "unsubscribe was broken by timeout";  // output: keep
constexpr std::string_view kPublishTimeout = "publish was broken by timeout";  // output: keep
constexpr std::string_view kSubscribeLost = "connection lost before Subscribe completed";  // output: keep
constexpr std::string_view kUnsubscribeLost = "connection lost before Unsubscribe completed";  // output: keep
constexpr std::string_view kPublishLost = "connection lost before Publish completed";  // output: keep
// clang-format on

rc::Error error(std::string_view text) { return rc::Error(std::string(text)); }

rc::Error network_error(std::string_view text) {
  std::string s(kNetworkError);
  s += text;
  return rc::Error(std::move(s));
}

rc::Error connack_error(std::uint8_t code) {
  switch (code) {
    case 1:
      return error("unacceptable protocol version");  // output: keep
    case 2:
      return error("identifier rejected");  // output: keep
    case 3:
      return error("server Unavailable");  // output: keep
    case 4:
      return error("bad user name or password");  // output: keep
    case 5:
      return error("not Authorized");  // output: keep
  }
  return rc::Error("connection refused with return code " + std::to_string(code));  // output: keep
}

}  // namespace

Session::Session(const SessionSettings& o)
    : client_id_(o.client_id),
      clean_session_(o.clean_session),
      keep_alive_(o.keep_alive),
      ping_timeout_(o.ping_timeout),
      connect_timeout_(o.connect_timeout),
      max_pause_(o.max_reconnect_interval),
      first_pause_(o.first_reconnect_pause),
      reset_pauses_after_(o.reset_pauses_after),
      write_stall_timeout_(o.write_stall_timeout),
      auto_reconnect_(o.auto_reconnect),
      next_pause_(o.first_reconnect_pause) {}

// ---- calls of the application ----

rc::Error Session::connect_refusal() const {
  if (state_ != SessionState::kDisconnected) return error(kAlreadyConnected);
  return {};
}

rc::Error Session::connect(SessionTime now, std::optional<std::string> username,
                           std::optional<std::string> password, OpId op, Actions& out) {
  if (auto e = connect_refusal()) return e;
  if (!username) password.reset();  // a password goes only with a user name
  // CONNECT carries each of these with a 16-bit length; a cut one would be another identity.
  if (client_id_.size() > packet::kMaxStringLength) return error(kLongClientId);
  if ((username && username->size() > packet::kMaxStringLength) ||
      (password && password->size() > packet::kMaxStringLength)) {
    return error(kLongCredential);
  }
  username_ = std::move(username);
  password_ = std::move(password);
  connect_op_ = op;
  state_ = SessionState::kConnecting;
  level_ = 4;
  next_pause_ = first_pause_;
  open(now, 4, /*may_fall_back=*/true, out);
  schedule(out);
  return {};
}

rc::Error Session::request_refusal() const {
  switch (state_) {
    case SessionState::kConnected:
      return {};
    case SessionState::kReconnecting:
      return error(kReconnecting);
    default:
      return error(kNotConnected);
  }
}

void Session::subscribe(SessionTime, std::string_view filter, std::uint8_t qos, MessageHandler handler,
                        OpId op, Actions& out) {
  rc::Error e = request_refusal();
  if (!e) e = validate_filter(filter);
  if (e) return complete(op, std::move(e), out);
  // Attached before the SUBSCRIBE goes out, so that no message of the new filter finds no handler.
  std::string key(local_filter(filter));
  auto next = std::make_shared<Subscriptions>(*subscriptions_);
  auto it = std::find_if(next->begin(), next->end(), [&](const Subscription& s) { return s.key == key; });
  if (it != next->end()) {
    it->filter = std::string(filter);  // keeps its place in the order
    it->qos = qos;
    it->handler = std::move(handler);
  } else {
    next->push_back(Subscription{std::move(key), std::string(filter), qos, std::move(handler)});
  }
  subscriptions_ = std::move(next);
  ++subscriptions_version_;
  auto id = request_id(Pending{Pending::kSubscribe, op, {}, {}}, out);
  if (!id) return;
  Action a{.kind = Action::Kind::kRequest, .conn = conn_, .packet_id = *id};
  packet::encode_subscribe(packet::Subscribe{*id, {{filter, qos}}}, a.bytes);
  out.push_back(std::move(a));
}

void Session::unsubscribe(SessionTime, const std::vector<std::string>& filters, OpId op, Actions& out) {
  if (auto e = request_refusal()) return complete(op, std::move(e), out);
  if (filters.empty()) return complete(op, {}, out);  // nothing to ask the broker
  for (const auto& f : filters) {
    if (f.size() > packet::kMaxStringLength) return complete(op, error(kLongTopic), out);
  }
  auto id = request_id(Pending{Pending::kUnsubscribe, op, {}, {}, filters}, out);
  if (!id) return;
  Action a{.kind = Action::Kind::kRequest, .conn = conn_, .packet_id = *id};
  packet::Unsubscribe u{*id, {}};
  for (const auto& f : filters) u.filters.push_back(f);
  packet::encode_unsubscribe(u, a.bytes);
  out.push_back(std::move(a));
}

void Session::publish(SessionTime, OpId op, Actions& out) {
  if (auto e = request_refusal()) return complete(op, std::move(e), out);
  auto id = request_id(Pending{Pending::kPublish, op, {}, {}}, out);
  if (id) out.push_back(Action{.kind = Action::Kind::kRequest, .conn = conn_, .packet_id = *id});
}

std::optional<std::uint16_t> Session::request_id(Pending p, Actions& out) {
  const OpId op = p.op;
  auto id = take_id(std::move(p));
  if (!id) complete(op, error(kNoIds), out);
  return id;
}

void Session::on_taken(std::uint16_t packet_id) {
  auto it = pending_.find(packet_id);
  if (it != pending_.end() && it->second.kind == Pending::kUnsubscribe) detach(it->second.filters);
}

void Session::detach(const std::vector<std::string>& filters) {
  auto next = std::make_shared<Subscriptions>(*subscriptions_);
  for (const auto& f : filters) {
    std::string_view key = local_filter(f);
    std::erase_if(*next, [&](const Subscription& s) { return s.key == key; });
  }
  subscriptions_ = std::move(next);
  ++subscriptions_version_;
}

void Session::handed(SessionTime now, std::uint16_t packet_id, Handed outcome, std::string_view io_text,
                     Actions& out) {
  auto it = pending_.find(packet_id);
  // Already answered, or failed with its connection while the caller was writing.
  if (it == pending_.end() || it->second.kind == Pending::kResubscribe) return;
  Pending& p = it->second;
  if (outcome == Handed::kWritten) {
    if (p.kind != Pending::kPublish) set_deadline(packet_id, now + connect_timeout_);
    schedule(out);
    return;
  }
  const RequestKind kind = p.kind == Pending::kSubscribe     ? RequestKind::kSubscribe
                           : p.kind == Pending::kUnsubscribe ? RequestKind::kUnsubscribe
                                                             : RequestKind::kPublish;
  const OpId op = p.op;
  drop_pending(packet_id);
  complete(op, write_error(kind, outcome, io_text), out);
  schedule(out);
}

rc::Error Session::write_error(RequestKind kind, Handed outcome, std::string_view io_text) {
  switch (outcome) {
    case Handed::kWritten:
      return {};
    case Handed::kTimeout:
      return error(kind == RequestKind::kSubscribe     ? kSubscribeTimeout
                   : kind == RequestKind::kUnsubscribe ? kUnsubscribeTimeout
                                                       : kPublishTimeout);
    case Handed::kFailed:
      if (kind == RequestKind::kPublish) return error(io_text);
      [[fallthrough]];
    case Handed::kClosed:
      break;
  }
  return error(kind == RequestKind::kSubscribe     ? kSubscribeLost
               : kind == RequestKind::kUnsubscribe ? kUnsubscribeLost
                                                   : kPublishLost);
}

Session::PublishVerdict Session::check_publish(SessionState s, std::uint8_t qos, std::size_t topic_size,
                                               std::size_t payload_size, rc::Error* e) {
  if (s == SessionState::kReconnecting && qos == 0) return PublishVerdict::kDrop;  // as QoS 0 may be
  if (s != SessionState::kConnected) {
    *e = error(kNotConnected);
  } else if (qos > 2) {
    *e = error(kInvalidQos);
  } else if (topic_size > packet::kMaxStringLength) {
    // A cut topic would publish somewhere else.
    *e = error(kLongTopic);
  } else if (payload_size > packet::kMaxRemainingLength - 4 - topic_size) {
    // A packet cannot say a longer remaining length.
    *e = error(kTooLarge);
  } else {
    return PublishVerdict::kSend;
  }
  return PublishVerdict::kRefuse;
}

void Session::disconnect(SessionTime, Actions& out) {
  if (state_ == SessionState::kConnected && link_ == Link::kUp) {
    Action a{.kind = Action::Kind::kDisconnect, .conn = conn_};
    packet::encode_disconnect(a.bytes);
    out.push_back(std::move(a));
  }
  state_ = SessionState::kDisconnected;
  pause_until_.reset();
}

void Session::stopped(SessionTime, Actions& out) {
  state_ = SessionState::kDisconnected;
  link_ = Link::kNone;
  conn_ = 0;
  handshake_deadline_.reset();
  pause_until_.reset();
  settle_at_.reset();
  resubscribing_ = 0;
  fail_pending(/*report_resubscriptions=*/false, out);
  complete(std::exchange(connect_op_, 0), error(kNotConnected), out);
  schedule(out);
}

// ---- what the engine saw ----

void Session::on_opened(SessionTime now, std::uint64_t conn, Actions& out) {
  if (conn != conn_ || link_ != Link::kOpening) {
    out.push_back(Action{.kind = Action::Kind::kClose, .conn = conn});
    return;
  }
  link_ = Link::kHandshake;
  handshake_in_.clear();
  // The broker's first answer is waited for no longer than the opening itself.
  handshake_deadline_ = now + connect_timeout_;
  packet::Connect c;
  c.level = attempt_level_;
  c.clean_session = clean_session_;
  c.keep_alive = static_cast<std::uint16_t>(
      std::min<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(keep_alive_).count(), 65535));
  c.client_id = client_id_;
  if (username_) c.username = *username_;
  if (password_) c.password = *password_;
  Action a{.kind = Action::Kind::kWrite, .conn = conn};
  packet::encode_connect(c, a.bytes);
  out.push_back(std::move(a));
  schedule(out);
}

void Session::on_open_failed(SessionTime now, std::uint64_t conn, std::string_view text, Actions& out) {
  if (conn != conn_ || link_ != Link::kOpening) return;
  link_ = Link::kNone;
  conn_ = 0;
  // A connection that cannot be opened is not tried at 3.1.
  attempt_failed(now, network_error(text), out);
  schedule(out);
}

void Session::on_packet(SessionTime now, std::uint64_t conn, const packet::FixedHeader& h, packet::View body,
                        Actions& out) {
  if (conn != conn_) return;
  if (link_ == Link::kHandshake) {
    on_connack(now, h, body, {}, out);
  } else if (link_ == Link::kUp) {
    control(now, h, body, out);
  }
  schedule(out);
}

void Session::on_bytes(SessionTime now, std::uint64_t conn, packet::View bytes, Actions& out) {
  if (conn != conn_ || link_ != Link::kHandshake) return;
  handshake_in_.insert(handshake_in_.end(), bytes.begin(), bytes.end());
  const packet::View in(handshake_in_);
  packet::FixedHeader h;
  if (!in.empty() && (in[0] >> 4) != static_cast<std::uint8_t>(packet::Type::kConnack)) {
    h.first_byte = in[0];  // refused by its type alone
    on_connack(now, h, {}, {}, out);
  } else if (auto st = packet::read_fixed_header(in, &h);
             st == packet::HeaderStatus::kMalformed ||
             (st == packet::HeaderStatus::kComplete &&
              h.header_size + h.remaining_length > kMaxHandshakeRead)) {
    handshake_failed(now, network_error(kBadConnack), out);
  } else if (st == packet::HeaderStatus::kComplete && in.size() >= h.header_size + h.remaining_length) {
    const std::size_t size = h.header_size + h.remaining_length;
    on_connack(now, h, in.subspan(h.header_size, h.remaining_length), in.subspan(size), out);
  }
  if (conn != conn_ || link_ != Link::kHandshake) handshake_in_.clear();
  schedule(out);
}

void Session::on_connack(SessionTime now, const packet::FixedHeader& h, packet::View body, packet::View rest,
                         Actions& out) {
  if (h.type() != packet::Type::kConnack) {
    handshake_failed(now, network_error(kNotConnack), out);
  } else if (auto ack = packet::decode_connack(h, body); !ack) {
    handshake_failed(now, network_error(kBadConnack), out);
  } else if (ack->return_code != 0) {
    handshake_failed(now, connack_error(ack->return_code), out);
  } else {
    connected(now, rest, out);
  }
}

void Session::on_malformed(SessionTime now, std::uint64_t conn, Actions& out) {
  if (conn != conn_) return;
  if (link_ == Link::kHandshake) handshake_failed(now, network_error(kBadConnack), out);
  if (link_ == Link::kUp) lose(now, error(kMalformed), false, out);
  schedule(out);
}

void Session::on_lost(SessionTime now, std::uint64_t conn, std::string_view text, Actions& out) {
  if (conn != conn_) return;
  if (link_ == Link::kHandshake) handshake_failed(now, network_error(text), out);
  if (link_ == Link::kUp) lose(now, error(text), false, out);
  schedule(out);
}

Session::Frame Session::frame(packet::View avail) {
  Frame f;
  const auto st = packet::read_fixed_header(avail, &f.header);
  if (st == packet::HeaderStatus::kMalformed) {
    f.kind = Frame::Kind::kMalformed;
    return f;
  }
  if (st != packet::HeaderStatus::kComplete) {
    f.size = 5;  // the longest fixed header
    return f;
  }
  f.size = f.header.header_size + f.header.remaining_length;
  if (avail.size() < f.size) return f;
  f.body = avail.subspan(f.header.header_size, f.header.remaining_length);
  if (f.header.type() != packet::Type::kPublish) {
    f.kind = Frame::Kind::kControl;
    return f;
  }
  auto p = packet::decode_publish(f.header, f.body);
  if (!p) {
    f.kind = Frame::Kind::kMalformed;
    return f;
  }
  f.kind = Frame::Kind::kPublish;
  f.publish = *p;
  return f;
}

bool Session::whole_packet(packet::View avail) {
  packet::FixedHeader h;
  return packet::read_fixed_header(avail, &h) == packet::HeaderStatus::kComplete &&
         avail.size() >= h.header_size + h.remaining_length;
}

void Session::on_backlog(SessionTime now, std::uint64_t conn, std::size_t backlog, Actions& out) {
  if (conn != conn_ || link_ != Link::kUp || backlog <= kMaxControlBacklog) return;
  lose(now, error(kAcksNotWritten), false, out);
  schedule(out);
}

bool Session::on_publish(SessionTime, std::uint64_t conn, std::uint8_t qos, std::uint16_t packet_id,
                         Actions& out) {
  if (conn != conn_ || link_ != Link::kUp || qos == 0 || qos > 2) return false;
  Action a{.kind = Action::Kind::kWrite, .conn = conn};
  packet::encode_ack({qos == 1 ? packet::Type::kPuback : packet::Type::kPubrec, packet_id}, a.bytes);
  out.push_back(std::move(a));
  // At QoS 2 the broker repeats the message (DUP) until our PUBREC reached it: one delivery only.
  return qos == 1 || received_qos2_.insert(packet_id).second;
}

void Session::on_timer(SessionTime now, SessionTime last_in, SessionTime last_out, Actions& out,
                       std::optional<SessionTime> write_stuck_since) {
  announced_.reset();  // the engine's timer has gone off; whatever is still to come is asked for anew
  if (link_ == Link::kUp && write_stall_timeout_.count() > 0) {
    // A broker that stopped reading: its socket's queue is full and nothing moves. Looked at least
    // once per stall time-out, so a stuck write is seen in time even without a keep-alive.
    if (!write_stuck_since) {
      write_check_ = now + write_stall_timeout_;
    } else if (now - *write_stuck_since >= write_stall_timeout_) {
      lose(now, error(kWriteStuck), false, out);
    } else {
      write_check_ = *write_stuck_since + write_stall_timeout_;
    }
  }
  if (handshake_deadline_ && now >= *handshake_deadline_) {
    handshake_failed(now, network_error(kNoConnack), out);
  }
  if (pause_until_ && now >= *pause_until_) {
    pause_until_.reset();
    if (state_ == SessionState::kReconnecting) open(now, level_, false, out);
  }
  if (link_ == Link::kUp) {
    // Answers not in time. A request of the application fails; a resubscription ends the connection.
    std::vector<std::string> late;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint16_t id = deadlines_.begin()->second;
      Pending p = std::move(pending_.at(id));
      drop_pending(id);
      if (p.kind == Pending::kResubscribe) {
        late.push_back(std::move(p.filter));
      } else {
        complete(p.op, error(p.kind == Pending::kSubscribe ? kSubscribeTimeout : kUnsubscribeTimeout), out);
      }
    }
    if (!late.empty()) {
      for (auto& f : late)
        report(ConnectionEvent::Kind::kResubscribeFailed, std::move(f), error(kNoSuback), out);
      lose(now, error(kNoSuback), /*failed_attempt=*/true, out);
    }
  }
  if (link_ == Link::kUp && settle_at_ && now >= *settle_at_) {
    settle_at_.reset();
    settled_ = true;
    next_pause_ = first_pause_;
  }
  if (link_ == Link::kUp) keep_alive(now, last_in, last_out, out);
  schedule(out);
}

// ---- inside ----

std::optional<std::uint16_t> Session::take_id(Pending p) {
  // The next free identifier after the last one issued, 1..65535.
  for (std::uint32_t k = 0; k < 65535; ++k) {
    auto id = static_cast<std::uint16_t>(last_id_ % 65535 + 1);
    last_id_ = id;
    if (pending_.count(id)) continue;
    pending_.emplace(id, std::move(p));
    return id;
  }
  return std::nullopt;
}

void Session::drop_pending(std::uint16_t id) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  if (it->second.deadline) deadlines_.erase({*it->second.deadline, id});
  pending_.erase(it);
}

void Session::set_deadline(std::uint16_t id, SessionTime at) {
  Pending& p = pending_.at(id);
  if (p.deadline) deadlines_.erase({*p.deadline, id});
  p.deadline = at;
  deadlines_.insert({at, id});
}

void Session::open(SessionTime, std::uint8_t level, bool may_fall_back, Actions& out) {
  conn_ = ++last_conn_;
  link_ = Link::kOpening;
  attempt_level_ = level;
  may_fall_back_ = may_fall_back;
  out.push_back(Action{.kind = Action::Kind::kOpen, .conn = conn_});
}

void Session::handshake_failed(SessionTime now, rc::Error e, Actions& out) {
  out.push_back(Action{.kind = Action::Kind::kClose, .conn = conn_});
  link_ = Link::kNone;
  conn_ = 0;
  handshake_deadline_.reset();
  if (state_ == SessionState::kDisconnected) return;
  // The broker may refuse 3.1.1 (or not understand it): once more at 3.1, on a new connection.
  if (may_fall_back_ && attempt_level_ == 4) return open(now, 3, false, out);
  attempt_failed(now, std::move(e), out);
}

void Session::attempt_failed(SessionTime now, rc::Error e, Actions& out) {
  if (state_ == SessionState::kConnecting) {
    state_ = SessionState::kDisconnected;
    complete(std::exchange(connect_op_, 0), std::move(e), out);
  } else if (state_ == SessionState::kReconnecting) {
    const milliseconds wait = pause(now);
    report(ConnectionEvent::Kind::kReconnectFailed, {}, std::move(e), out, wait);
  }
}

std::chrono::milliseconds Session::pause(SessionTime now) {
  const milliseconds wait = std::min(next_pause_, max_pause_);  // a cap below the first pause bounds it too
  pause_until_ = now + wait;
  next_pause_ = std::min(next_pause_ * 2, max_pause_);
  return wait;
}

void Session::connected(SessionTime now, packet::View rest, Actions& out) {
  if (state_ == SessionState::kDisconnected) {  // stopped meanwhile
    out.push_back(Action{.kind = Action::Kind::kClose, .conn = conn_});
    link_ = Link::kNone;
    conn_ = 0;
    return;
  }
  link_ = Link::kUp;
  handshake_deadline_.reset();
  received_qos2_.clear();  // a clean session: the broker forgot what it sent on the last connection
  write_check_ = now + write_stall_timeout_;
  level_ = attempt_level_;
  out.push_back(
      Action{.kind = Action::Kind::kStart, .conn = conn_, .bytes = packet::Bytes(rest.begin(), rest.end())});
  ping_outstanding_ = false;
  next_check_ = now + check_interval();
  settled_ = false;
  settle_at_.reset();
  const SessionState was = state_;
  // Connected at once: callers may publish, subscribe and stop while the resubscriptions are answered.
  state_ = SessionState::kConnected;
  if (was == SessionState::kConnecting) {
    complete(std::exchange(connect_op_, 0), {}, out);
  } else {
    report(ConnectionEvent::Kind::kReconnected, {}, {}, out);
    resubscribe(now, out);
  }
  if (link_ == Link::kUp && resubscribing_ == 0) all_in_place(now);
}

void Session::resubscribe(SessionTime now, Actions& out) {
  // Every CONNECT starts a clean session, so the broker forgot our subscriptions: ask again for each,
  // in attachment order. Each answer is checked as it comes.
  resubscribing_ = 0;
  bool failed = false;
  for (const auto& s : *subscriptions_) {
    auto id = take_id(Pending{Pending::kResubscribe, 0, s.filter, {}});
    if (!id) {
      report(ConnectionEvent::Kind::kResubscribeFailed, s.filter, error(kNoIds), out);
      failed = true;
      continue;
    }
    set_deadline(*id, now + connect_timeout_);
    Action a{.kind = Action::Kind::kWrite, .conn = conn_};
    packet::encode_subscribe(packet::Subscribe{*id, {{s.filter, s.qos}}}, a.bytes);
    out.push_back(std::move(a));
    ++resubscribing_;
  }
  if (failed) lose(now, error(kNoIds), /*failed_attempt=*/true, out);
}

void Session::all_in_place(SessionTime now) {
  if (reset_pauses_after_.count() <= 0) {
    settled_ = true;
    next_pause_ = first_pause_;
    return;
  }
  settle_at_ = now + reset_pauses_after_;
}

void Session::control(SessionTime now, const packet::FixedHeader& h, packet::View body, Actions& out) {
  using packet::Type;
  switch (h.type()) {
    case Type::kPuback:
    case Type::kPubcomp: {
      auto ack = packet::decode_ack(h, body);
      if (!ack) return lose(now, error(kMalformed), false, out);
      auto it = pending_.find(ack->packet_id);
      if (it != pending_.end() && it->second.kind == Pending::kPublish) {
        const OpId op = it->second.op;
        drop_pending(ack->packet_id);
        complete(op, {}, out);
      }
      return;
    }
    case Type::kPubrec:
    case Type::kPubrel: {
      auto ack = packet::decode_ack(h, body);
      if (!ack) return lose(now, error(kMalformed), false, out);
      if (h.type() == Type::kPubrel) received_qos2_.erase(ack->packet_id);
      // Our QoS 2 publication goes on with PUBREL; the broker's QoS 2 delivery ends with PUBCOMP.
      Action a{.kind = Action::Kind::kWrite, .conn = conn_};
      packet::encode_ack({h.type() == Type::kPubrec ? Type::kPubrel : Type::kPubcomp, ack->packet_id},
                         a.bytes);
      out.push_back(std::move(a));
      return;
    }
    case Type::kSuback: {
      auto s = packet::decode_suback(h, body);
      if (!s) return lose(now, error(kMalformed), false, out);
      return on_suback(now, *s, out);
    }
    case Type::kUnsuback: {
      auto u = packet::decode_unsuback(h, body);
      if (!u) return lose(now, error(kMalformed), false, out);
      auto it = pending_.find(u->packet_id);
      if (it == pending_.end() || it->second.kind == Pending::kResubscribe) return;
      const bool expected = it->second.kind == Pending::kUnsubscribe;
      const OpId op = it->second.op;
      drop_pending(u->packet_id);
      complete(op, expected ? rc::Error() : error(kUnexpectedUnsuback), out);
      return;
    }
    case Type::kPingresp:
      if (!packet::decode_pingresp(h, body)) return lose(now, error(kMalformed), false, out);
      ping_outstanding_ = false;
      return;
    default:
      return lose(now, error(kMalformed), false, out);  // not a packet a broker sends after the CONNACK
  }
}

void Session::on_suback(SessionTime now, const packet::Suback& s, Actions& out) {
  auto it = pending_.find(s.packet_id);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  drop_pending(s.packet_id);
  const bool refused = std::find(s.return_codes.begin(), s.return_codes.end(), 0x80) != s.return_codes.end();
  switch (p.kind) {
    case Pending::kSubscribe:
      return complete(p.op, refused ? error(kRefused) : rc::Error(), out);
    case Pending::kResubscribe:
      --resubscribing_;
      if (refused) {
        report(ConnectionEvent::Kind::kResubscribeFailed, std::move(p.filter), error(kRefused), out);
        return lose(now, error(kRefused), /*failed_attempt=*/true, out);
      }
      if (resubscribing_ == 0) all_in_place(now);
      return;
    default:
      return complete(p.op, error(kUnexpectedSuback), out);
  }
}

void Session::lose(SessionTime now, rc::Error why, bool failed_attempt, Actions& out) {
  out.push_back(Action{.kind = Action::Kind::kClose, .conn = conn_});
  link_ = Link::kNone;
  conn_ = 0;
  settle_at_.reset();
  resubscribing_ = 0;
  const bool settled = settled_ && !failed_attempt;
  settled_ = false;
  fail_pending(/*report_resubscriptions=*/!failed_attempt, out);
  if (state_ == SessionState::kDisconnected) return;  // the application is stopping: nothing to tell
  if (!auto_reconnect_) {
    report(ConnectionEvent::Kind::kConnectionLost, {}, std::move(why), out);
    state_ = SessionState::kDisconnected;
    return;
  }
  state_ = SessionState::kReconnecting;
  if (settled) {
    next_pause_ = first_pause_;
    report(ConnectionEvent::Kind::kConnectionLost, {}, std::move(why), out);
    return open(now, level_, false, out);  // after a connection that lasted, the first attempt goes at once
  }
  // A connection ended because a resubscription failed is a failed attempt to reconnect.
  const milliseconds wait = pause(now);
  report(failed_attempt ? ConnectionEvent::Kind::kReconnectFailed : ConnectionEvent::Kind::kConnectionLost,
         {}, std::move(why), out, wait);
}

void Session::fail_pending(bool report_resubscriptions, Actions& out) {
  // In identifier order, so that what the application sees does not depend on the table's layout.
  std::vector<std::pair<std::uint16_t, Pending>> pending(std::make_move_iterator(pending_.begin()),
                                                         std::make_move_iterator(pending_.end()));
  pending_.clear();
  deadlines_.clear();
  std::sort(pending.begin(), pending.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, p] : pending) {
    switch (p.kind) {
      case Pending::kSubscribe:
        complete(p.op, error(kSubscribeLost), out);
        break;
      case Pending::kUnsubscribe:
        complete(p.op, error(kUnsubscribeLost), out);
        break;
      case Pending::kPublish:
        complete(p.op, error(kPublishLost), out);
        break;
      case Pending::kResubscribe:
        if (report_resubscriptions)
          report(ConnectionEvent::Kind::kResubscribeFailed, std::move(p.filter), error(kSubscribeLost), out);
        break;
    }
  }
}

std::chrono::milliseconds Session::check_interval() const {
  if (keep_alive_ > std::chrono::seconds(10)) return std::chrono::seconds(5);
  return std::max(keep_alive_ / 2, milliseconds(1));  // a keep alive of a millisecond must not spin
}

void Session::keep_alive(SessionTime now, SessionTime last_in, SessionTime last_out, Actions& out) {
  if (keep_alive_.count() <= 0 || now < next_check_) return;
  next_check_ = now + check_interval();
  if (ping_outstanding_) {
    if (now - ping_sent_ >= ping_timeout_) lose(now, error(kNoPingresp), false, out);
    return;
  }
  if (now - last_out >= keep_alive_ || now - last_in >= keep_alive_) {
    Action a{.kind = Action::Kind::kWrite, .conn = conn_};
    packet::encode_pingreq(a.bytes);
    out.push_back(std::move(a));
    // Counted from now even when it waits behind a stuck write: a connection that cannot write is as
    // dead as one that does not answer.
    ping_outstanding_ = true;
    ping_sent_ = now;
  }
}

void Session::complete(OpId op, rc::Error e, Actions& out) {
  if (!op) return;
  out.push_back(Action{.kind = Action::Kind::kComplete, .op = op, .error = std::move(e)});
}

void Session::report(ConnectionEvent::Kind kind, std::string filter, rc::Error e, Actions& out,
                     std::chrono::milliseconds pause) {
  if (state_ == SessionState::kDisconnected) return;  // the application is stopping: nothing to tell
  out.push_back(Action{.kind = Action::Kind::kReport,
                       .event = ConnectionEvent{kind, std::move(filter), std::move(e), pause}});
}

void Session::schedule(Actions& out) {
  std::optional<SessionTime> next;
  auto consider = [&](const std::optional<SessionTime>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(handshake_deadline_);
  consider(pause_until_);
  if (link_ == Link::kUp) {
    if (keep_alive_.count() > 0) consider(next_check_);
    if (write_stall_timeout_.count() > 0) consider(write_check_);
    if (!deadlines_.empty()) consider(deadlines_.begin()->first);
    consider(settle_at_);
  }
  if (next == announced_) return;
  announced_ = next;
  out.push_back(Action{.kind = Action::Kind::kTimer, .at = next});
}

}  // namespace mqtt
