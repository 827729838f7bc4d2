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
constexpr std::string_view kNotOpened = "no connection within the connect time-out";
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

// The engine's transport ends an opening at the connect time-out with a text of its own; the session
// gives up on one that it has not heard of by this much later, so that a transport that never answers
// does not hold the session (and every later attempt) for good.
constexpr std::chrono::milliseconds kOpenGrace{1000};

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

Session::Session(SessionSettings settings)
    : settings_(std::move(settings)), next_pause_(settings_.first_reconnect_pause) {}

// ---- calls of the application ----

void Session::connect(SessionTime now, OpId op, std::optional<std::string> uri_user,
                      std::optional<std::string> uri_password, Actions& out) {
  if (state_ != SessionState::kDisconnected) return complete(op, error(kAlreadyConnected), out);
  // User information in the URI takes the place of the settings' credentials: its user name always,
  // its password when it has one.
  std::string user = uri_user ? std::move(*uri_user) : settings_.username;
  std::string pass = uri_user && uri_password ? std::move(*uri_password) : settings_.password;
  // Empty means none; a password goes only with a user name.
  std::optional<std::string> username, password;
  if (!user.empty()) username = std::move(user);
  if (username && !pass.empty()) password = std::move(pass);
  // CONNECT carries each of these with a 16-bit length; a cut one would be another identity.
  if (settings_.client_id.size() > packet::kMaxStringLength) return complete(op, error(kLongClientId), out);
  if ((username && username->size() > packet::kMaxStringLength) ||
      (password && password->size() > packet::kMaxStringLength)) {
    return complete(op, error(kLongCredential), out);
  }
  username_ = std::move(username);
  password_ = std::move(password);
  connect_op_ = op;
  set_state(SessionState::kConnecting, out);
  level_ = 4;
  next_pause_ = settings_.first_reconnect_pause;
  open(now, 4, /*may_fall_back=*/true, out);
  schedule(out);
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

void Session::subscribe(SessionTime now, std::string_view filter, std::uint8_t qos, SubscriptionKey key,
                        OpId op, Actions& out) {
  rc::Error e = request_refusal();
  if (!e) e = validate_filter(filter);
  if (e) return complete(op, std::move(e), out);
  // Recorded before the SUBSCRIBE goes out, so that no message of the new filter finds no handler.
  std::string match(local_filter(filter));
  auto next = std::make_shared<Subscriptions>(*records_);
  auto it = std::find_if(next->begin(), next->end(), [&](const Subscription& s) { return s.match == match; });
  if (it != next->end()) {
    it->filter = std::string(filter);  // keeps its place in the order
    it->qos = qos;
    it->key = key;
  } else {
    next->push_back(Subscription{std::move(match), std::string(filter), qos, key});
  }
  records_ = std::move(next);
  out.push_back(act::Records{records_});
  auto id = request_id(Pending{Pending::kSubscribe, op, {}, {}}, out);
  if (!id) return;
  act::Request r{conn_, *id, {}, now + settings_.write_wait};
  packet::encode_subscribe(packet::Subscribe{*id, {{filter, qos}}}, r.bytes);
  out.push_back(std::move(r));
}

void Session::unsubscribe(SessionTime now, const std::vector<std::string>& filters, OpId op, Actions& out) {
  if (auto e = request_refusal()) return complete(op, std::move(e), out);
  if (filters.empty()) return complete(op, {}, out);  // nothing to ask the broker
  for (const auto& f : filters) {
    if (f.size() > packet::kMaxStringLength) return complete(op, error(kLongTopic), out);
  }
  auto id = request_id(Pending{Pending::kUnsubscribe, op, {}, {}, filters}, out);
  if (!id) return;
  act::Request r{conn_, *id, {}, now + settings_.write_wait};
  packet::Unsubscribe u{*id, {}};
  for (const auto& f : filters) u.filters.push_back(f);
  packet::encode_unsubscribe(u, r.bytes);
  out.push_back(std::move(r));
}

void Session::publish(SessionTime now, const packet::Publish& p, OpId op, Actions& out) {
  PublishCheck check = check_publish(settings_, state_, p.qos, p.topic.size(), p.payload.size());
  if (check.verdict == Verdict::kDrop) return complete(op, {}, out);
  if (check.verdict == Verdict::kRefuse) return complete(op, std::move(check.error), out);
  if (p.qos == 0) return complete(op, error(kInvalidQos), out);  // not a request: the engine writes it
  auto id = request_id(Pending{Pending::kPublish, op, {}, {}}, out);
  if (!id) return;
  act::Publish a{conn_, p, now + check.wait};
  a.publication.packet_id = *id;
  a.publication.dup = false;
  out.push_back(a);
}

std::optional<std::uint16_t> Session::request_id(Pending p, Actions& out) {
  const OpId op = p.op;
  auto id = take_id(std::move(p));
  if (!id) complete(op, error(kNoIds), out);
  return id;
}

void Session::on_taken(SessionTime, std::uint16_t packet_id, Actions& out) {
  auto it = pending_.find(packet_id);
  if (it != pending_.end() && it->second.kind == Pending::kUnsubscribe) detach(it->second.filters, out);
}

void Session::detach(const std::vector<std::string>& filters, Actions& out) {
  auto next = std::make_shared<Subscriptions>(*records_);
  for (const auto& f : filters) {
    std::string_view match = local_filter(f);
    std::erase_if(*next, [&](const Subscription& s) { return s.match == match; });
  }
  if (next->size() == records_->size()) return;
  records_ = std::move(next);
  out.push_back(act::Records{records_});
}

void Session::handed(SessionTime now, std::uint16_t packet_id, Handed outcome, std::string_view io_text,
                     Actions& out) {
  auto it = pending_.find(packet_id);
  // Already answered, or failed with its connection while the caller was writing.
  if (it == pending_.end() || it->second.kind == Pending::kResubscribe) return;
  Pending& p = it->second;
  if (outcome == Handed::kWritten) {
    if (p.kind != Pending::kPublish) set_deadline(packet_id, now + settings_.connect_timeout);
    schedule(out);
    return;
  }
  const Pending::Kind kind = p.kind;
  const OpId op = p.op;
  drop_pending(packet_id);
  if (kind == Pending::kPublish) {
    complete(op, publish_error(outcome, io_text), out);
  } else if (outcome == Handed::kTimeout) {
    complete(op, error(kind == Pending::kSubscribe ? kSubscribeTimeout : kUnsubscribeTimeout), out);
  } else {
    complete(op, error(kind == Pending::kSubscribe ? kSubscribeLost : kUnsubscribeLost), out);
  }
  schedule(out);
}

void Session::disconnect(SessionTime, std::chrono::milliseconds quiesce, Actions& out) {
  if (state_ == SessionState::kConnected && link_ == Link::kUp) {
    act::Disconnect d{conn_, {}, quiesce};
    packet::encode_disconnect(d.bytes);
    out.push_back(std::move(d));
  }
  set_state(SessionState::kDisconnected, out);
  link_ = Link::kNone;
  conn_ = 0;
  handshake_deadline_.reset();
  handshake_in_.clear();
  pause_until_.reset();
  settle_at_.reset();
  settled_ = false;
  resubscribing_ = 0;
  fail_pending(/*report_resubscriptions=*/false, out);
  complete(std::exchange(connect_op_, 0), error(kNotConnected), out);
  announced_.reset();  // the stop ends the engine's timer
  out.push_back(act::Stop{});
}

// ---- what the engine saw ----

void Session::on_opened(SessionTime now, ConnId conn, Actions& out) {
  if (conn != conn_ || link_ != Link::kOpening) {
    out.push_back(act::Close{conn});
    return;
  }
  link_ = Link::kHandshake;
  handshake_in_.clear();
  // The broker's first answer is waited for no longer than the opening itself.
  handshake_deadline_ = now + settings_.connect_timeout;
  packet::Connect c;
  c.level = attempt_level_;
  c.clean_session = settings_.clean_session;
  c.keep_alive = static_cast<std::uint16_t>(std::min<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(settings_.keep_alive).count(), 65535));
  c.client_id = settings_.client_id;
  if (username_) c.username = *username_;
  if (password_) c.password = *password_;
  act::Handshake a{conn, {}};
  packet::encode_connect(c, a.connect);
  out.push_back(std::move(a));
  schedule(out);
}

void Session::on_open_failed(SessionTime now, ConnId conn, std::string_view text, Actions& out) {
  if (conn != conn_ || link_ != Link::kOpening) return;
  link_ = Link::kNone;
  conn_ = 0;
  handshake_deadline_.reset();
  // A connection that cannot be opened is not tried at 3.1.
  attempt_failed(now, network_error(text), out);
  schedule(out);
}

void Session::on_packet(SessionTime now, ConnId conn, const packet::FixedHeader& h, packet::View body,
                        Actions& out) {
  if (conn != conn_) return;
  if (link_ == Link::kHandshake) {
    on_connack(now, h, body, {}, out);
  } else if (link_ == Link::kUp) {
    control(now, h, body, out);
  }
  schedule(out);
}

void Session::on_bytes(SessionTime now, ConnId conn, packet::View bytes, Actions& out) {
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
  if (conn != conn_ || link_ != Link::kHandshake) {
    handshake_in_.clear();
  } else {
    out.push_back(act::Read{conn, kMaxHandshakeRead});  // the CONNACK is not whole yet
  }
  schedule(out);
}

void Session::on_connack(SessionTime now, const packet::FixedHeader& h, packet::View body, packet::View rest,
                         Actions& out) {
  if (h.type() != packet::Type::kConnack) {
    handshake_failed(now, network_error(kNotConnack), out);
  } else if (auto ack = packet::decode_connack(h, body); !ack) {
    handshake_failed(now, network_error(kBadConnack), out);
  } else if (ack->return_code != 0) {
    handshake_failed(now, connack_error(ack->return_code), out, ack->return_code);
  } else {
    connected(now, rest, out);
  }
}

void Session::on_malformed(SessionTime now, ConnId conn, Actions& out) {
  if (conn != conn_) return;
  if (link_ == Link::kHandshake) handshake_failed(now, network_error(kBadConnack), out);
  if (link_ == Link::kUp) lose(now, error(kMalformed), false, out);
  schedule(out);
}

void Session::on_lost(SessionTime now, ConnId conn, std::string_view text, Actions& out) {
  if (conn != conn_) return;
  if (link_ == Link::kHandshake) handshake_failed(now, network_error(text), out);
  if (link_ == Link::kUp) lose(now, error(text), false, out);
  schedule(out);
}

void Session::on_backlog(SessionTime now, ConnId conn, std::size_t backlog, Actions& out) {
  if (conn != conn_ || link_ != Link::kUp || backlog <= kMaxControlBacklog) return;
  lose(now, error(kAcksNotWritten), false, out);
  schedule(out);
}

void Session::on_timer(SessionTime now, SessionTime last_in, SessionTime last_out, Actions& out,
                       std::optional<SessionTime> write_stuck_since) {
  announced_.reset();  // the engine's timer has gone off; whatever is still to come is asked for anew
  if (link_ == Link::kUp && settings_.write_stall_timeout.count() > 0) {
    // A broker that stopped reading: its socket's queue is full and nothing moves. Looked at least
    // once per stall time-out, so a stuck write is seen in time even without a keep-alive.
    if (!write_stuck_since) {
      write_check_ = now + settings_.write_stall_timeout;
    } else if (now - *write_stuck_since >= settings_.write_stall_timeout) {
      lose(now, error(kWriteStuck), false, out);
    } else {
      write_check_ = *write_stuck_since + settings_.write_stall_timeout;
    }
  }
  if (handshake_deadline_ && now >= *handshake_deadline_) {
    if (link_ == Link::kOpening) {
      // Given up like an opening that failed: closed (a late success is closed too), no 3.1 attempt.
      out.push_back(act::Close{conn_});
      on_open_failed(now, conn_, kNotOpened, out);
    } else {
      handshake_failed(now, network_error(kNoConnack), out);
    }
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
    next_pause_ = settings_.first_reconnect_pause;
  }
  if (link_ == Link::kUp) keep_alive(now, last_in, last_out, out);
  schedule(out);
}

// ---- pure functions ----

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
  packet::FixedHeader next;
  const packet::View rest = avail.subspan(f.size);
  f.more = packet::read_fixed_header(rest, &next) == packet::HeaderStatus::kComplete &&
           rest.size() >= next.header_size + next.remaining_length;
  if (f.header.type() != packet::Type::kPublish) {
    f.kind = Frame::Kind::kPacket;
    return f;
  }
  auto p = packet::decode_publish(f.header, f.body);
  if (!p) {
    f.kind = Frame::Kind::kMalformed;
  } else if (p->qos != 0) {
    f.kind = Frame::Kind::kPacket;  // acknowledged: the session's
  } else {
    f.kind = Frame::Kind::kPublish;
    f.publish = *p;
  }
  return f;
}

Session::PublishCheck Session::check_publish(const SessionSettings& settings, SessionState s,
                                             std::uint8_t qos, std::size_t topic_size,
                                             std::size_t payload_size) {
  PublishCheck c;
  if (s == SessionState::kReconnecting && qos == 0) {
    c.verdict = Verdict::kDrop;  // as QoS 0 may be
    return c;
  }
  std::string_view refusal;
  if (s != SessionState::kConnected) {
    refusal = kNotConnected;
  } else if (qos > 2) {
    refusal = kInvalidQos;
  } else if (topic_size > packet::kMaxStringLength) {
    refusal = kLongTopic;  // a cut topic would publish somewhere else
  } else if (payload_size > packet::kMaxRemainingLength - 4 - topic_size) {
    refusal = kTooLarge;  // a packet cannot say a longer remaining length
  } else {
    c.wait = settings.write_wait;
    return c;
  }
  c.verdict = Verdict::kRefuse;
  c.error = error(refusal);
  return c;
}

rc::Error Session::publish_error(Handed outcome, std::string_view io_text) {
  switch (outcome) {
    case Handed::kWritten:
      return {};
    case Handed::kTimeout:
      return error(kPublishTimeout);
    case Handed::kFailed:
      return error(io_text);
    case Handed::kClosed:
      break;
  }
  return error(kPublishLost);
}

// ---- inside ----

void Session::set_state(SessionState s, Actions& out) {
  if (s == state_) return;
  state_ = s;
  out.push_back(act::State{s});
}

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

void Session::open(SessionTime now, std::uint8_t level, bool may_fall_back, Actions& out) {
  conn_ = ++last_conn_;
  link_ = Link::kOpening;
  handshake_deadline_ = now + settings_.connect_timeout + kOpenGrace;
  attempt_level_ = level;
  may_fall_back_ = may_fall_back;
  out.push_back(act::Open{conn_, settings_.connect_timeout});
}

void Session::handshake_failed(SessionTime now, rc::Error e, Actions& out, std::uint8_t return_code) {
  out.push_back(act::Close{conn_});
  link_ = Link::kNone;
  conn_ = 0;
  handshake_deadline_.reset();
  if (state_ == SessionState::kDisconnected) return;
  // The broker may refuse 3.1.1 (or not understand it): once more at 3.1, on a new connection.
  if (may_fall_back_ && attempt_level_ == 4) {
    refused_at_311_ = return_code > 1 ? std::move(e) : rc::Error();
    return open(now, 3, false, out);
  }
  // A broker that does not speak 3.1 answers the retry with code 1: its refusal at 3.1.1 is the reason.
  if (state_ == SessionState::kConnecting && return_code == 1 && refused_at_311_)
    e = std::move(refused_at_311_);
  refused_at_311_ = {};
  attempt_failed(now, std::move(e), out);
}

void Session::attempt_failed(SessionTime now, rc::Error e, Actions& out) {
  if (state_ == SessionState::kConnecting) {
    set_state(SessionState::kDisconnected, out);
    complete(std::exchange(connect_op_, 0), std::move(e), out);
  } else if (state_ == SessionState::kReconnecting) {
    const milliseconds wait = pause(now);
    report(ConnectionEvent::Kind::kReconnectFailed, {}, std::move(e), out, wait);
  }
}

std::chrono::milliseconds Session::pause(SessionTime now) {
  const milliseconds wait =
      std::min(next_pause_, settings_.max_reconnect_interval);  // a cap below the first pause bounds it too
  pause_until_ = now + wait;
  next_pause_ = std::min(next_pause_ * 2, settings_.max_reconnect_interval);
  return wait;
}

void Session::connected(SessionTime now, packet::View rest, Actions& out) {
  if (state_ == SessionState::kDisconnected) {  // stopped meanwhile
    out.push_back(act::Close{conn_});
    link_ = Link::kNone;
    conn_ = 0;
    return;
  }
  link_ = Link::kUp;
  handshake_deadline_.reset();
  received_qos2_.clear();  // a clean session: the broker forgot what it sent on the last connection
  write_check_ = now + settings_.write_stall_timeout;
  level_ = attempt_level_;
  out.push_back(act::Start{conn_, packet::Bytes(rest.begin(), rest.end())});
  ping_outstanding_ = false;
  next_check_ = now + check_interval();
  settled_ = false;
  settle_at_.reset();
  const SessionState was = state_;
  // Connected at once: callers may publish, subscribe and stop while the resubscriptions are answered.
  set_state(SessionState::kConnected, out);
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
  for (const auto& s : *records_) {
    auto id = take_id(Pending{Pending::kResubscribe, 0, s.filter, {}});
    if (!id) {
      report(ConnectionEvent::Kind::kResubscribeFailed, s.filter, error(kNoIds), out);
      failed = true;
      continue;
    }
    set_deadline(*id, now + settings_.connect_timeout);
    act::Write a{conn_, {}};
    packet::encode_subscribe(packet::Subscribe{*id, {{s.filter, s.qos}}}, a.bytes);
    out.push_back(std::move(a));
    ++resubscribing_;
  }
  if (failed) lose(now, error(kNoIds), /*failed_attempt=*/true, out);
}

void Session::all_in_place(SessionTime now) {
  if (settings_.reset_pauses_after.count() <= 0) {
    settled_ = true;
    next_pause_ = settings_.first_reconnect_pause;
    return;
  }
  settle_at_ = now + settings_.reset_pauses_after;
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
      act::Write a{conn_, {}};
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
    case Type::kPublish: {
      auto p = packet::decode_publish(h, body);
      if (!p) return lose(now, error(kMalformed), false, out);
      return received(now, *p, out);
    }
    case Type::kPingresp:
      if (!packet::decode_pingresp(h, body)) return lose(now, error(kMalformed), false, out);
      ping_outstanding_ = false;
      return;
    default:
      return lose(now, error(kMalformed), false, out);  // not a packet a broker sends after the CONNACK
  }
}

void Session::received(SessionTime, const packet::Publish& p, Actions& out) {
  if (p.qos == 0) {
    out.push_back(act::Deliver{p});
    return;
  }
  // The handlers run before the acknowledgement goes out: a message is acknowledged once it was
  // handled. At QoS 2 the broker repeats the message (DUP) until our PUBREC reached it: one delivery only.
  if (p.qos == 1 || received_qos2_.insert(p.packet_id).second) out.push_back(act::Deliver{p});
  act::Write a{conn_, {}};
  packet::encode_ack({p.qos == 1 ? packet::Type::kPuback : packet::Type::kPubrec, p.packet_id}, a.bytes);
  out.push_back(std::move(a));
  // A broker that makes acknowledgements faster than it reads them is given up (on_backlog).
  out.push_back(act::Backlog{conn_});
}

void Session::on_suback(SessionTime now, const packet::Suback& s, Actions& out) {
  auto it = pending_.find(s.packet_id);
  if (it == pending_.end()) return;
  Pending p = std::move(it->second);
  drop_pending(s.packet_id);
  const bool refused = std::any_of(s.return_codes.begin(), s.return_codes.end(),
                                   [](std::uint8_t code) { return code >= packet::kSubackFailure; });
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
  out.push_back(act::Close{conn_});
  link_ = Link::kNone;
  conn_ = 0;
  settle_at_.reset();
  resubscribing_ = 0;
  const bool settled = settled_ && !failed_attempt;
  settled_ = false;
  fail_pending(/*report_resubscriptions=*/!failed_attempt, out);
  if (state_ == SessionState::kDisconnected) return;  // the application is stopping: nothing to tell
  if (!settings_.auto_reconnect) {
    report(ConnectionEvent::Kind::kConnectionLost, {}, std::move(why), out);
    set_state(SessionState::kDisconnected, out);
    return;
  }
  set_state(SessionState::kReconnecting, out);
  if (settled) {
    next_pause_ = settings_.first_reconnect_pause;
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
  if (settings_.keep_alive > std::chrono::seconds(10)) return std::chrono::seconds(5);
  return std::max(settings_.keep_alive / 2, milliseconds(1));  // a keep alive of a millisecond must not spin
}

void Session::keep_alive(SessionTime now, SessionTime last_in, SessionTime last_out, Actions& out) {
  if (settings_.keep_alive.count() <= 0 || now < next_check_) return;
  next_check_ = now + check_interval();
  if (ping_outstanding_) {
    if (now - ping_sent_ >= settings_.ping_timeout) lose(now, error(kNoPingresp), false, out);
    return;
  }
  if (now - last_out >= settings_.keep_alive || now - last_in >= settings_.keep_alive) {
    act::Write a{conn_, {}};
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
  out.push_back(act::Complete{op, std::move(e)});
}

void Session::report(ConnectionEvent::Kind kind, std::string filter, rc::Error e, Actions& out,
                     std::chrono::milliseconds pause) {
  if (state_ == SessionState::kDisconnected) return;  // the application is stopping: nothing to tell
  out.push_back(act::Report{ConnectionEvent{kind, std::move(filter), std::move(e), pause}});
}

void Session::schedule(Actions& out) {
  std::optional<SessionTime> next;
  auto consider = [&](const std::optional<SessionTime>& t) {
    if (t && (!next || *t < *next)) next = t;
  };
  consider(handshake_deadline_);
  consider(pause_until_);
  if (link_ == Link::kUp) {
    if (settings_.keep_alive.count() > 0) consider(next_check_);
    if (settings_.write_stall_timeout.count() > 0) consider(write_check_);
    if (!deadlines_.empty()) consider(deadlines_.begin()->first);
    consider(settle_at_);
  }
  if (next == announced_) return;
  announced_ = next;
  out.push_back(act::Timer{next});
}

}  // namespace mqtt
