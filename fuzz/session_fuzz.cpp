// Fuzzes the MQTT session as the engine drives it: the input is a sequence of events (connections
// opened, failing to open, packets arriving on them — valid, cut short or garbage —, losses, time
// passing, the application's calls and what became of their writes), and after each one the session's
// actions are checked against what an engine may rely on:
// - at most one connection carries the session, and a new one is opened only once the last is closed,
//   within the connect time-out;
// - the CONNECT and the reads of its answer go only to a connection opened and not yet carrying; every
//   other write, request, question of the backlog and the DISCONNECT only to the carrying one;
// - every operation completes exactly once: a refused call within its own input, and a stop completes
//   them all before its act::Stop, which is its last action;
// - a received PUBLISH at QoS 1 or 2 is acknowledged on its connection, its delivery (if any) comes
//   before that acknowledgement, and a QoS 2 one is delivered at most once until its PUBREL;
// - requests wait for the writer until the write wait after the call, and only while connected;
// - the published records never change once published, name only keys that were subscribed, and hold
//   one record per filter as matched locally;
// - an awaited CONNACK, SUBACK or UNSUBACK always has a wake-up, and no wake-up is earlier than now;
// - a reported pause is never shorter than the one before unless a connection lasted in between;
// - the published state changes only along the documented transitions;
// - no delivery, request, DISCONNECT or stop comes after a network step of the same input.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mqtt/codec/packet.hpp"
#include "mqtt/session/session.hpp"

namespace {

using namespace std::chrono_literals;
using mqtt::Action;
using mqtt::Actions;
namespace act = mqtt::act;
using mqtt::ConnectionEvent;
using mqtt::OpId;
using mqtt::Session;
using mqtt::SessionState;
using mqtt::SessionTime;
namespace pk = mqtt::packet;
using ms = std::chrono::milliseconds;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}
void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// SESSION_FUZZ_TRACE=1 prints every step and action, to turn a finding into a table case.
const bool kTrace = std::getenv("SESSION_FUZZ_TRACE") != nullptr;
template <class... A>
void Trace(const char* format, A... args) {
  if (kTrace) std::fprintf(stderr, format, args...);
}

bool AllowedTransition(SessionState from, SessionState to) {
  using S = SessionState;
  if (from == to) return true;
  switch (from) {
    case S::kDisconnected:
      return to == S::kConnecting;
    case S::kConnecting:
      return to == S::kConnected || to == S::kDisconnected;
    case S::kConnected:
      return to == S::kReconnecting || to == S::kDisconnected;
    case S::kReconnecting:
      return to == S::kConnected || to == S::kDisconnected;
  }
  return false;
}

const char* const kFilters[] = {"car/rc", "car/tf", "car/+", "#", "$share/g/car/rc", "bad/#/x", ""};

// Plays the engine around one session and keeps what the checks need.
class Engine {
 public:
  explicit Engine(const mqtt::SessionSettings& o) : s_(o), settings_(o) {}

  // ---- the application ----
  void connect(bool user, bool pass) {
    const OpId op = ++last_op_;
    issued_.insert(op);
    call(op, [&](Actions& out) {
      s_.connect(now_, op, user ? std::optional<std::string>("u") : std::nullopt,
                 pass ? std::optional<std::string>("p") : std::nullopt, out);
    });
    if (completed_.count(op) == 0) last_pause_.reset();  // a fresh session starts its pauses again
  }
  void subscribe(const char* filter, std::uint8_t qos) {
    const mqtt::SubscriptionKey key = ++last_key_;
    keys_.insert(key);
    request(Kind::kSubscribe, [&](OpId op, Actions& out) { s_.subscribe(now_, filter, qos, key, op, out); });
  }
  void unsubscribe(std::vector<std::string> filters) {
    request(Kind::kUnsubscribe, [&](OpId op, Actions& out) { s_.unsubscribe(now_, filters, op, out); });
  }
  void publish(std::uint8_t qos, bool long_topic) {
    const std::string topic(long_topic ? 65536 : 3, 't');
    request(Kind::kPublish, [&](OpId op, Actions& out) {
      s_.publish(now_, pk::Publish{topic, "x", qos, false, false, 0}, op, out);
    });
  }
  // What became of the write of a request returned earlier.
  void hand(std::size_t pick, Session::Handed outcome) {
    if (unhanded_.empty()) return;
    auto it = unhanded_.begin() + static_cast<std::ptrdiff_t>(pick % unhanded_.size());
    Unhanded r = std::move(*it);
    unhanded_.erase(it);
    // The lane writes only on the connection it is meant for, while it carries the session.
    if (carrying_ != r.conn && outcome == Session::Handed::kWritten) outcome = Session::Handed::kClosed;
    Trace("  handed id %u outcome %d\n", r.id, static_cast<int>(outcome));
    if (outcome != Session::Handed::kTimeout) drive([&](Actions& out) { s_.on_taken(now_, r.id, out); });
    // Awaited only while the session still has it (a loss may have failed it before the write ended).
    if (outcome == Session::Handed::kWritten && r.kind != Kind::kPublish && completed_.count(r.op) == 0)
      awaited_.emplace(std::pair(r.conn, r.id), r.op);
    drive([&](Actions& out) { s_.handed(now_, r.id, outcome, "broken pipe", out); });
  }
  void stop() {
    in_stop_ = true;
    drive([&](Actions& out) {
      s_.disconnect(now_, 50ms, out);
      Check(!out.empty() && std::holds_alternative<act::Stop>(out.back()),
            "a stop that does not end in Stop");
    });
    in_stop_ = false;
    Check(published_ == SessionState::kDisconnected, "disconnected after a stop");
    for (OpId op : issued_) Check(completed_.count(op) == 1, "a stop completes every operation");
  }

  // ---- the network ----
  // A connection the engine was asked to open, or one it dropped while opening (its report comes late).
  std::optional<std::uint64_t> pick_opening(bool stale) {
    const auto& from = stale ? abandoned_ : opening_;
    if (from.empty()) return std::nullopt;
    return *from.begin();
  }
  void opened(std::uint64_t conn) {
    opening_.erase(conn);
    abandoned_.erase(conn);
    open_.insert(conn);
    drive([&](Actions& out) { s_.on_opened(now_, conn, out); });
  }
  void open_failed(std::uint64_t conn) {
    opening_.erase(conn);
    abandoned_.erase(conn);
    drive([&](Actions& out) { s_.on_open_failed(now_, conn, "connection refused", out); });
  }
  // A connection that is open: the newest, or an older one (reports that come after its close).
  std::optional<std::uint64_t> pick_conn(bool older) const {
    if (!older && !open_.empty()) return *open_.rbegin();
    if (last_opened_ == 0) return std::nullopt;
    return last_opened_ > 1 ? last_opened_ - 1 : last_opened_;
  }
  // Bytes arriving on `conn`. While its CONNACK is awaited they go to the session as read, in two
  // pieces cut at `split`, the second only when the session asked to read on; afterwards the engine
  // frames them.
  void packet(std::uint64_t conn, const pk::Bytes& bytes, std::size_t split) {
    if (handshaking_ == conn) {
      const pk::View all(bytes);
      const std::size_t cut = std::min(split, all.size());
      if (reading_ != conn) return;  // nothing reads the connection now
      reading_.reset();
      drive([&](Actions& out) { s_.on_bytes(now_, conn, all.first(cut), out); });
      if (reading_ != conn) return;
      reading_.reset();
      drive([&](Actions& out) { s_.on_bytes(now_, conn, all.subspan(cut), out); });
      return;
    }
    Trace("  packet on %llu: %zu bytes, first %02x\n", static_cast<unsigned long long>(conn), bytes.size(),
          bytes.empty() ? 0 : bytes[0]);
    // As the delivery thread does: the session frames the bytes; a packet not yet whole waits.
    const Session::Frame f = Session::frame(bytes);
    switch (f.kind) {
      case Session::Frame::Kind::kNeedMore:
        return;
      case Session::Frame::Kind::kMalformed:
        return drive([&](Actions& out) { s_.on_malformed(now_, conn, out); });
      case Session::Frame::Kind::kPublish:
        Check(f.publish.qos == 0, "a PUBLISH at QoS 1 or 2 framed for the handlers alone");
        return;  // handed on by the engine, no decision to make
      case Session::Frame::Kind::kPacket:
        break;
    }
    const pk::FixedHeader& h = f.header;
    if ((h.type() == pk::Type::kSuback || h.type() == pk::Type::kUnsuback) && f.body.size() >= 2) {
      // An answer to a request awaited on this connection ends that wait.
      awaited_.erase({conn, static_cast<std::uint16_t>(f.body[0] << 8 | f.body[1])});
    }
    // A PUBLISH at QoS 1 or 2 on the carrying connection is acknowledged, after its delivery if any.
    std::optional<pk::Publish> in;
    if (h.type() == pk::Type::kPublish && carrying_ == conn) in = pk::decode_publish(h, f.body);
    inbound_ = in;
    delivered_ = false;
    acked_ = false;
    drive([&](Actions& out) { s_.on_packet(now_, conn, h, f.body, out); });
    if (in && in->qos > 0 && carrying_ == conn) Check(acked_, "a PUBLISH at QoS 1 or 2 not acknowledged");
    inbound_.reset();
  }
  void lost(std::uint64_t conn) {
    drive([&](Actions& out) { s_.on_lost(now_, conn, "EOF", out); });
  }
  void write_stuck(bool stuck) {
    if (stuck && !stuck_since_) stuck_since_ = now_;
    if (!stuck) {
      stuck_since_.reset();
      last_out_ = now_;
    }
  }
  void traffic_in() { last_in_ = now_; }
  void set_backlog(std::size_t bytes) { backlog_ = bytes; }

  // ---- time ----
  void advance(ms d) {
    const SessionTime to = now_ + d;
    int fired = 0;
    while (wake_ && *wake_ <= to) {
      Check(++fired < 100000, "the timer fires without end");
      now_ = *wake_;
      wake_.reset();
      drive([&](Actions& out) { s_.on_timer(now_, last_in_, last_out_, out, stuck_since_); });
      Check(!wake_ || *wake_ > now_, "a wake-up at or before the time of the timer that asked for it");
    }
    now_ = to;
  }

  std::uint64_t last_opened() const { return last_opened_; }
  const std::vector<std::uint16_t>& written_ids() const { return written_ids_; }

 private:
  enum class Kind { kSubscribe, kUnsubscribe, kPublish };
  struct Unhanded {
    Kind kind;
    OpId op;
    std::uint16_t id;
    std::uint64_t conn;
  };

  template <class Call>
  void request(Kind kind, Call call) {
    const OpId op = ++last_op_;
    issued_.insert(op);
    request_kind_ = kind;
    requests_ = 0;
    this->call(op, [&](Actions& out) { call(op, out); });
    Trace("  request %d op %llu\n", static_cast<int>(kind), static_cast<unsigned long long>(op));
    // Either the request to write or the answer at once, never both and never neither.
    Check(requests_ + completed_.count(op) == 1, "a call that neither asked for a write nor completed");
  }

  // A call of the application: `op`, when refused, completes within it.
  template <class Input>
  void call(OpId op, Input input) {
    calling_ = op;
    drive(input);
    calling_ = 0;
  }

  template <class Input>
  void drive(Input input) {
    Actions out;
    input(out);
    // The engine carries out what comes before the first network step on the deciding thread.
    bool network = false;
    for (const Action& a : out) {
      const bool step = std::holds_alternative<act::Open>(a) || std::holds_alternative<act::Handshake>(a) ||
                        std::holds_alternative<act::Read>(a) || std::holds_alternative<act::Start>(a) ||
                        std::holds_alternative<act::Close>(a) || std::holds_alternative<act::Timer>(a);
      const bool callers = std::holds_alternative<act::Deliver>(a) ||
                           std::holds_alternative<act::Request>(a) ||
                           std::holds_alternative<act::Publish>(a) ||
                           std::holds_alternative<act::Disconnect>(a) || std::holds_alternative<act::Stop>(a);
      Check(!(network && callers), "a delivery, request, DISCONNECT or stop after a network step");
      network = network || step;
    }
    for (const Action& a : out) take(a);
    Check(!wake_ || *wake_ >= now_, "a wake-up earlier than now");
    if (handshaking_ || !awaited_.empty()) Check(wake_.has_value(), "an awaited answer without a deadline");
    // The records published never change once published.
    for (const auto& [table, copy] : published_records_) Check(*table == copy, "published records changed");
  }

  void take(const Action& action) {
    Trace("  %.3fs action %zu\n", seconds(now_), action.index());
    Check(!stopped_ || std::holds_alternative<act::Stop>(action) ||
              std::holds_alternative<act::Open>(action) || std::holds_alternative<act::State>(action) ||
              std::holds_alternative<act::Timer>(action) || std::holds_alternative<act::Complete>(action),
          "an action after the stop that a new session does not start with");
    std::visit([&](const auto& a) { on(a); }, action);
  }

  void on(const act::Open& a) {
    Check(a.conn > last_opened_, "a connection number used again");
    Check(open_.empty() && opening_.empty(), "a connection opened while another is not closed");
    Check(a.timeout == settings_.connect_timeout, "an opening not bounded by the connect time-out");
    last_opened_ = a.conn;
    opening_.insert(a.conn);
    stopped_ = false;
  }
  void on(const act::Handshake& a) {
    Check(open_.count(a.conn) == 1 && carrying_ != a.conn, "a CONNECT on a connection not being opened");
    whole(a.connect);
    pk::FixedHeader h;
    pk::read_fixed_header(a.connect, &h);
    Check(h.type() == pk::Type::kConnect, "a handshake that is no CONNECT");
    handshaking_ = a.conn;
    reading_ = a.conn;
  }
  void on(const act::Read& a) {
    Check(handshaking_ == a.conn, "a read asked for on a connection whose CONNACK is not awaited");
    Check(a.max > 0, "a read of nothing");
    reading_ = a.conn;
  }
  void on(const act::Write& a) {
    Check(carrying_ == a.conn, "a write on a connection that does not carry the session");
    whole(a.bytes);
    pk::FixedHeader h;
    pk::read_fixed_header(a.bytes, &h);
    if (h.type() == pk::Type::kSubscribe && a.bytes.size() >= 4) {
      const auto id = static_cast<std::uint16_t>(a.bytes[h.header_size] << 8 | a.bytes[h.header_size + 1]);
      written_ids_.push_back(id);
      awaited_.emplace(std::pair(a.conn, id), 0);  // a resubscription
    }
    if (inbound_ && (h.type() == pk::Type::kPuback || h.type() == pk::Type::kPubrec) && a.bytes.size() == 4 &&
        (a.bytes[2] << 8 | a.bytes[3]) == inbound_->packet_id) {
      Check(!acked_, "a PUBLISH acknowledged twice");
      acked_ = true;
    }
    if (h.type() == pk::Type::kPubcomp && a.bytes.size() == 4)
      delivered_qos2_.erase(static_cast<std::uint16_t>(a.bytes[2] << 8 | a.bytes[3]));
  }
  void on(const act::Backlog& a) {
    Check(carrying_ == a.conn, "the backlog of a connection that does not carry the session");
    Actions more;
    s_.on_backlog(now_, a.conn, backlog_, more);
    for (const Action& m : more) take(m);
  }
  void on(const act::Start& a) {
    Check(open_.count(a.conn) == 1, "a start on a connection that is not open");
    Check(!carrying_ || *carrying_ == a.conn, "two connections carry the session");
    carrying_ = a.conn;
    started_at_ = now_;
    if (handshaking_ == a.conn) handshaking_.reset();
    if (reading_ == a.conn) reading_.reset();
    delivered_qos2_.clear();
  }
  void on(const act::Close& a) {
    Check(a.conn != 0 && a.conn <= last_opened_, "a close of a connection never opened");
    if (opening_.erase(a.conn)) abandoned_.insert(a.conn);
    open_.erase(a.conn);
    if (carrying_ == a.conn) {
      if (now_ - started_at_ >= settings_.reset_pauses_after) lasted_ = true;
      carrying_.reset();
    }
    if (handshaking_ == a.conn) handshaking_.reset();
    if (reading_ == a.conn) reading_.reset();
    std::erase_if(awaited_, [&](const auto& w) { return w.first.first == a.conn; });
  }
  void on(const act::Timer& a) { wake_ = a.at; }
  void on(const act::Disconnect& a) {
    Check(in_stop_, "a DISCONNECT outside a stop");
    Check(carrying_ == a.conn, "a DISCONNECT on a connection that does not carry the session");
    whole(a.bytes);
  }
  void on(const act::Request& a) {
    Check(carrying_ == a.conn, "a request on a connection that does not carry the session");
    Check(request_kind_ != Kind::kPublish, "a SUBSCRIBE or UNSUBSCRIBE for a publication");
    requested(a.conn, a.packet_id, a.until);
    whole(a.bytes);
  }
  void on(const act::Publish& a) {
    Check(carrying_ == a.conn, "a publication on a connection that does not carry the session");
    Check(request_kind_ == Kind::kPublish, "a publication for another request");
    Check(a.publication.qos == 1 || a.publication.qos == 2, "a publication request at QoS 0 or above 2");
    requested(a.conn, a.publication.packet_id, a.until);
  }
  void on(const act::Deliver& a) {
    Check(inbound_.has_value(), "a delivery without a PUBLISH received on the carrying connection");
    Check(!acked_, "a delivery after its acknowledgement");
    Check(!delivered_, "a PUBLISH delivered twice");
    delivered_ = true;
    Check(a.message.packet_id == inbound_->packet_id && a.message.topic == inbound_->topic,
          "a delivery of another message");
    if (a.message.qos == 2)
      Check(delivered_qos2_.insert(a.message.packet_id).second, "a QoS 2 message twice");
  }
  void on(const act::Complete& a) {
    Check(issued_.count(a.op) == 1, "an operation completed that was never started");
    Check(completed_.insert(a.op).second, "an operation completed twice");
    std::erase_if(awaited_, [&](const auto& w) { return w.second == a.op; });
  }
  void on(const act::Report& a) {
    Check(!in_stop_, "a report during a stop");
    if (a.event.kind == ConnectionEvent::Kind::kConnectionLost ||
        a.event.kind == ConnectionEvent::Kind::kReconnectFailed) {
      Check(a.event.pause >= ms(0), "a negative pause");
      if (last_pause_ && a.event.pause < *last_pause_)
        Check(lasted_, "a pause shorter than the one before, without a connection that lasted");
      last_pause_ = a.event.pause;
      lasted_ = false;
    }
  }
  void on(const act::State& a) {
    Check(a.state != published_, "a state published that did not change");
    Check(AllowedTransition(published_, a.state), "a state change outside the documented transitions");
    published_ = a.state;
  }
  void on(const act::Records& a) {
    Check(a.records != nullptr, "no records");
    std::set<std::string> matches;
    for (const auto& r : *a.records) {
      Check(keys_.count(r.key) == 1, "a record with a key never subscribed");
      Check(matches.insert(r.match).second, "two records for one filter");
    }
    if (published_records_.size() < 64) published_records_.emplace_back(a.records, *a.records);
  }
  void on(const act::Stop&) {
    Check(in_stop_, "a Stop outside a stop");
    open_.clear();
    opening_.clear();
    abandoned_.clear();
    carrying_.reset();
    handshaking_.reset();
    reading_.reset();
    awaited_.clear();
    wake_.reset();
    stopped_ = true;
  }

  void requested(std::uint64_t conn, std::uint16_t id, SessionTime until) {
    Check(published_ == SessionState::kConnected, "a request while not connected");
    Check(id != 0, "a request without an identifier");
    Check(until == now_ + settings_.write_wait, "a request's write not bounded by the write wait");
    ++requests_;
    unhanded_.push_back(Unhanded{request_kind_, calling_, id, conn});
  }
  static void whole(const pk::Bytes& bytes) {
    pk::FixedHeader h;
    Check(pk::read_fixed_header(bytes, &h) == pk::HeaderStatus::kComplete &&
              bytes.size() == h.header_size + h.remaining_length,
          "a written packet that is not whole");
  }

  double seconds(SessionTime t) const {
    return std::chrono::duration<double>(t - SessionTime(std::chrono::hours(1000))).count();
  }

  Session s_;
  const mqtt::SessionSettings settings_;
  SessionTime now_ = SessionTime(std::chrono::hours(1000));
  SessionTime last_in_ = now_, last_out_ = now_;
  std::optional<SessionTime> stuck_since_;
  std::optional<SessionTime> wake_;
  std::size_t backlog_ = 0;
  SessionState published_ = SessionState::kDisconnected;
  bool in_stop_ = false, stopped_ = false;

  std::uint64_t last_opened_ = 0;
  std::set<std::uint64_t> opening_, abandoned_, open_;
  std::optional<std::uint64_t> carrying_, handshaking_, reading_;
  SessionTime started_at_{};
  bool lasted_ = false;
  std::optional<ms> last_pause_;
  // Requests written on a connection, by connection and packet identifier, with their operation (0 for
  // a resubscription), until answered, failed or closed.
  std::map<std::pair<std::uint64_t, std::uint16_t>, OpId> awaited_;
  std::vector<std::uint16_t> written_ids_;
  // The received PUBLISH being decided, and what became of it.
  std::optional<pk::Publish> inbound_;
  bool delivered_ = false, acked_ = false;
  std::set<std::uint16_t> delivered_qos2_;  // QoS 2 messages delivered and not yet released

  OpId last_op_ = 0, calling_ = 0;
  Kind request_kind_ = Kind::kSubscribe;
  std::size_t requests_ = 0;
  std::set<OpId> issued_, completed_;
  std::vector<Unhanded> unhanded_;
  mqtt::SubscriptionKey last_key_ = 0;
  std::set<mqtt::SubscriptionKey> keys_;
  std::vector<std::pair<std::shared_ptr<const mqtt::Subscriptions>, mqtt::Subscriptions>> published_records_;
};

// A packet as a broker might send it: valid, cut short (its remaining length saying so), or garbage.
pk::Bytes MakePacket(FuzzedDataProvider& in, const Engine& e) {
  std::uint16_t id = in.ConsumeIntegral<std::uint16_t>();
  if (!e.written_ids().empty() && in.ConsumeBool())
    id = e.written_ids()[in.ConsumeIntegralInRange<std::size_t>(0, e.written_ids().size() - 1)];
  pk::Bytes b;
  switch (in.ConsumeIntegralInRange(0, 9)) {
    case 0:
      pk::encode_connack({false, in.ConsumeIntegralInRange<std::uint8_t>(0, 6)}, b);
      break;
    case 1:
      pk::encode_suback({id, {in.ConsumeBool() ? std::uint8_t{0x80} : std::uint8_t{0}}}, b);
      break;
    case 2:
      pk::encode_unsuback({id}, b);
      break;
    case 3:
    case 4: {
      const pk::Type types[] = {pk::Type::kPuback, pk::Type::kPubrec, pk::Type::kPubrel, pk::Type::kPubcomp};
      pk::encode_ack({types[in.ConsumeIntegralInRange(0, 3)], id}, b);
      break;
    }
    case 5:
      pk::encode_pingresp(b);
      break;
    case 6: {
      const std::uint8_t qos = in.ConsumeIntegralInRange<std::uint8_t>(0, 2);
      pk::encode_publish({"car/rc", "x", qos, false, in.ConsumeBool(), qos ? id : std::uint16_t{0}}, b);
      break;
    }
    case 7: {  // garbage of any length
      auto raw = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 8));
      b.assign(raw.begin(), raw.end());
      return b;
    }
    default: {  // a packet of any type with a body of its own
      b.push_back(in.ConsumeIntegral<std::uint8_t>());
      auto body = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange(0, 6));
      pk::append_remaining_length(b, body.size());
      b.insert(b.end(), body.begin(), body.end());
      return b;
    }
  }
  if (in.ConsumeIntegralInRange(0, 7) == 0 && b.size() > 2) {  // cut short, and said to be so
    const std::size_t keep = in.ConsumeIntegralInRange<std::size_t>(0, b.size() - 3);
    pk::Bytes cut{b[0]};
    pk::append_remaining_length(cut, keep);
    cut.insert(cut.end(), b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(keep));
    return cut;
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  mqtt::SessionSettings o;
  o.client_id = "car";
  const ms keep_alives[] = {0s, 2s, 30s};
  o.keep_alive = keep_alives[in.ConsumeIntegralInRange(0, 2)];
  o.ping_timeout = in.ConsumeBool() ? 1s : 10s;
  o.connect_timeout = in.ConsumeBool() ? 2s : 30s;
  o.first_reconnect_pause = in.ConsumeBool() ? 100ms : 1s;
  o.max_reconnect_interval = in.ConsumeBool() ? 400ms : ms(10min);
  o.reset_pauses_after = in.ConsumeBool() ? 0s : 5s;
  o.write_stall_timeout = in.ConsumeBool() ? 0s : 30s;
  o.auto_reconnect = in.ConsumeIntegralInRange(0, 7) != 0;
  Engine e(o);

  for (int step = 0; step < 400 && in.remaining_bytes() > 0; ++step) {
    const int event = in.ConsumeIntegralInRange(0, 15);
    Trace("step %d: event %d\n", step, event);
    switch (event) {
      case 0:
        e.connect(in.ConsumeBool(), in.ConsumeBool());
        break;
      case 1:
        e.subscribe(kFilters[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kFilters) - 1)],
                    in.ConsumeIntegralInRange<std::uint8_t>(0, 3));
        break;
      case 2: {
        std::vector<std::string> filters;
        for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n)
          filters.push_back(kFilters[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kFilters) - 1)]);
        e.unsubscribe(std::move(filters));
        break;
      }
      case 3:
        e.publish(in.ConsumeIntegralInRange<std::uint8_t>(0, 3), in.ConsumeIntegralInRange(0, 15) == 0);
        break;
      case 4:
        e.hand(in.ConsumeIntegral<std::size_t>(),
               static_cast<Session::Handed>(in.ConsumeIntegralInRange(0, 3)));
        break;
      case 5:
        if (in.ConsumeIntegralInRange(0, 3) == 0) e.stop();
        break;
      case 6:
      case 7: {
        const bool stale = in.ConsumeIntegralInRange(0, 3) == 0;
        if (auto conn = e.pick_opening(stale)) {
          if (in.ConsumeIntegralInRange(0, 3) != 0)
            e.opened(*conn);
          else
            e.open_failed(*conn);
        }
        break;
      }
      case 8:
      case 9:
      case 10: {
        const auto conn = e.pick_conn(in.ConsumeIntegralInRange(0, 7) == 0);
        const pk::Bytes bytes = MakePacket(in, e);
        const std::size_t split = in.ConsumeIntegralInRange<std::size_t>(0, 8);
        e.traffic_in();
        if (conn) e.packet(*conn, bytes, split);
        break;
      }
      case 11:
        if (auto conn = e.pick_conn(in.ConsumeIntegralInRange(0, 3) == 0)) e.lost(*conn);
        break;
      case 12:
      case 13: {
        const ms steps[] = {1ms, 500ms, 1s, 5s, 10s, 30s, 45s, 10min};
        e.advance(steps[in.ConsumeIntegralInRange<std::size_t>(0, std::size(steps) - 1)]);
        break;
      }
      case 14:
        e.write_stuck(in.ConsumeBool());
        e.set_backlog(in.ConsumeBool() ? 0 : Session::kMaxControlBacklog + in.ConsumeIntegralInRange(0, 1));
        break;
      default:
        e.traffic_in();
        break;
    }
  }
  e.stop();
  return 0;
}
