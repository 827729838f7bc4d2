// The session's decisions with a fake clock: what it asks the engine to do, at exactly which time.
// A harness plays the engine: it feeds the inputs, writes instantly, fires the timer at the time asked
// for, and renders every action as one line ("30s write 1 PINGREQ"), so that each table compares text.
#include "mqtt/session/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mqtt::Action;
using mqtt::ConnectionEvent;
using mqtt::Session;
using mqtt::SessionState;
using mqtt::SessionTime;
namespace pk = mqtt::packet;
using Handed = Session::Handed;
using mqtt::OpId;

// The origin of all times in the tables. It lies well away from the clock's zero, so a time that
// was left at its default cannot pass for "0s".
const SessionTime kT0 = SessionTime(std::chrono::hours(1000));

// Renders a time relative to kT0: whole seconds without decimals ("30s"), anything else with three
// ("4.500s"). Parts below a millisecond are cut off, so the tables work in milliseconds at the
// finest.
std::string seconds(SessionTime t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - kT0).count();
  char buf[32];
  if (ms % 1000 == 0)
    std::snprintf(buf, sizeof buf, "%llds", static_cast<long long>(ms / 1000));
  else
    std::snprintf(buf, sizeof buf, "%.3fs", static_cast<double>(ms) / 1000);
  return buf;
}

// A written packet as the broker would read it.
std::string describe(const pk::Bytes& bytes) {
  // `bytes` has to hold exactly one packet, because everything behind the fixed header is handed
  // to the decoder as the body. An incomplete header gives "?", and a body its decoder rejects
  // gives a "bad ..." text, so either shows up as a difference in the tables instead of a crash.
  pk::FixedHeader h;
  if (pk::read_fixed_header(bytes, &h) != pk::HeaderStatus::kComplete) return "?";
  const pk::View body = pk::View(bytes).subspan(h.header_size);
  switch (h.type()) {
    case pk::Type::kConnect: {
      auto c = pk::decode_connect(h, body);
      // Name and level together tell the two protocol versions apart: "MQTT/4" is 3.1.1 and
      // "MQIsdp/3" is 3.1, which is what the fallback tests look for.
      return c ? "CONNECT " + std::string(c->protocol_name) + "/" + std::to_string(c->level) : "bad CONNECT";
    }
    case pk::Type::kSubscribe: {
      auto s = pk::decode_subscribe(h, body);
      if (!s) return "bad SUBSCRIBE";
      std::string out = "SUBSCRIBE " + std::to_string(s->packet_id);
      for (auto [f, qos] : s->filters) out += " " + std::string(f) + ":" + std::to_string(qos);
      return out;
    }
    case pk::Type::kUnsubscribe: {
      auto u = pk::decode_unsubscribe(h, body);
      if (!u) return "bad UNSUBSCRIBE";
      std::string out = "UNSUBSCRIBE " + std::to_string(u->packet_id);
      for (auto f : u->filters) out += " " + std::string(f);
      return out;
    }
    case pk::Type::kPingreq:
      return "PINGREQ";
    case pk::Type::kPuback:
    case pk::Type::kPubrec: {
      auto a = pk::decode_ack(h, body);
      if (!a) return "bad ack";
      return (a->type == pk::Type::kPuback ? "PUBACK " : "PUBREC ") + std::to_string(a->packet_id);
    }
    case pk::Type::kPubrel:
    case pk::Type::kPubcomp: {
      auto a = pk::decode_ack(h, body);
      if (!a) return "bad ack";
      return (a->type == pk::Type::kPubrel ? "PUBREL " : "PUBCOMP ") + std::to_string(a->packet_id);
    }
    // Types without a text of their own still give a line with their number, so an unexpected
    // write cannot go unnoticed in a table.
    default:
      return "packet type " + std::to_string(static_cast<int>(h.type()));
  }
}

// Type 0x20, a remaining length of 2, acknowledge flags of 0, then the return code; 0 accepts and
// anything else refuses.
pk::Bytes connack(std::uint8_t code) { return {0x20, 0x02, 0x00, code}; }
// `code` is the granted QoS (0 to 2) or a refusal from 0x80 up, for a SUBSCRIBE of a single
// filter.
pk::Bytes suback(std::uint16_t id, std::uint8_t code = 0) {
  pk::Bytes b;
  pk::encode_suback({id, {code}}, b);
  return b;
}
pk::Bytes unsuback(std::uint16_t id) {
  pk::Bytes b;
  pk::encode_unsuback({id}, b);
  return b;
}
pk::Bytes ack(pk::Type type, std::uint16_t id) {
  pk::Bytes b;
  pk::encode_ack({type, id}, b);
  return b;
}
const pk::Bytes kPingresp = {0xd0, 0x00};

// The stack's session settings.
mqtt::SessionSettings settings() {
  // Only the client identifier is set. Everything else keeps its default, and the expected times
  // in the tables depend on those defaults: a keep-alive of 30 s, a connect time-out of 30 s, a
  // first pause of 1 s and a cap of 600 s on the pauses.
  mqtt::SessionSettings o;
  o.client_id = "car";
  return o;
}

// Plays the engine around one Session: carries out each action as it comes (Backlog answered with
// the backlog the test set; the reads a Read asks for are the test's), and renders what the broker and
// the application would see, and the reads asked for, as lines.
class Harness {
 public:
  explicit Harness(mqtt::SessionSettings o = settings()) : s_(o) {}

  Session& session() { return s_; }
  // As the session published it.
  SessionState state() const { return state_; }
  SessionTime now() const { return now_; }
  std::uint64_t conn() const { return conn_; }

  // The lines rendered since the last call.
  std::vector<std::string> take() {
    // Swapping leaves lines_ empty, so the next take() starts from here. Tests call it without
    // using the result to drop the lines of their set-up.
    std::vector<std::string> out;
    out.swap(lines_);
    return out;
  }

  // ---- the application ----
  // `user` and `pass`: the broker URI's user information.
  void connect(std::optional<std::string> user = {}, std::optional<std::string> pass = {}) {
    mqtt::Actions out;
    // The token is drawn before the call, so that the answer can be told from completions of other
    // operations, such as a connect that is still under way when a second one is refused.
    const OpId op = token("connect");
    s_.connect(now_, op, std::move(user), std::move(pass), out);
    // Refused at once: the call's own answer, as the application sees it.
    auto refusal = std::find_if(out.begin(), out.end(), [&](const Action& a) {
      auto* c = std::get_if<mqtt::act::Complete>(&a);
      return c && c->op == op;
    });
    // A refusal comes back among the actions of the call itself and is rendered as "connect
    // refused: ...", while a failure that comes later is rendered by feed as "connect: ...".
    // Erasing it before feed keeps it from being printed twice.
    if (refusal != out.end()) {
      line("connect refused: " + std::get<mqtt::act::Complete>(*refusal).error.message());
      out.erase(refusal);
    }
    feed(out);
  }
  // Connected at the current time; the lines of the opening are dropped.
  void up() {
    // Leaves the harness connected with no lines pending. In a fresh harness this is connection 1
    // at 0 s, which is also where the 5 s begin after which a connection counts as lasting.
    connect();
    opened();
    receive(connack(0));
    take();
  }
  // A SUBSCRIBE written at once; its identifier, or 0 when refused (the line says why).
  std::uint16_t subscribe(const std::string& filter, std::uint8_t qos = 0, Handed outcome = Handed::kWritten,
                          mqtt::SubscriptionKey key = 0) {
    mqtt::Actions out;
    // The token's name carries the filter, so that a later completion reads "subscribe a: ok" and
    // can be matched to its request in a table.
    s_.subscribe(now_, filter, qos, key, token("subscribe " + filter), out);
    return request(out, outcome);
  }
  std::uint16_t unsubscribe(const std::vector<std::string>& filters, Handed outcome = Handed::kWritten) {
    std::string name = "unsubscribe";
    for (const auto& f : filters) name += " " + f;
    mqtt::Actions out;
    s_.unsubscribe(now_, filters, token(name), out);
    return request(out, outcome);
  }
  // A publication at QoS 1 (or `qos`) of 1 byte on "out".
  std::uint16_t publish(const std::string& name, Handed outcome = Handed::kWritten, std::uint8_t qos = 1) {
    mqtt::Actions out;
    // The identifier is passed as 0 because the session assigns it; request() reads the assigned
    // one from the action and returns it.
    s_.publish(now_, pk::Publish{"out", "x", qos, false, false, 0}, token(name), out);
    return request(out, outcome);
  }
  // The records as the session published them last: "filter:qos#key", in their order.
  std::vector<std::string> records() const {
    std::vector<std::string> out;
    // Reads the table published last and not the session's own state, so a change that the session
    // forgot to publish would show here.
    for (const auto& r : *records_)
      out.push_back(r.filter + ":" + std::to_string(r.qos) + "#" + std::to_string(r.key));
    return out;
  }
  const std::shared_ptr<const mqtt::Subscriptions>& published_records() const { return records_; }
  void disconnect(std::chrono::milliseconds quiesce = 50ms) {
    mqtt::Actions out;
    s_.disconnect(now_, quiesce, out);
    feed(out);
  }

  // ---- the network, on the connection last opened (or the one given) ----
  void opened() {
    mqtt::Actions out;
    s_.on_opened(now_, conn_, out);
    feed(out);
  }
  void open_failed(const std::string& text) {
    mqtt::Actions out;
    s_.on_open_failed(now_, conn_, text, out);
    feed(out);
  }
  void receive(const pk::Bytes& bytes) { receive_on(conn_, bytes); }
  // Bytes read while the CONNACK is awaited, as one read.
  void read(const pk::Bytes& bytes) {
    // on_bytes leaves the framing to the session, in contrast to receive(), which parses the fixed
    // header itself and hands over a whole packet through on_packet. last_in_ is not touched here.
    mqtt::Actions out;
    s_.on_bytes(now_, conn_, bytes, out);
    feed(out);
  }
  // Takes the connection explicitly, so that a test can deliver a packet from one that was already
  // given up. A header that does not parse ends only this function, as ASSERT returns from the
  // function it stands in; bytes without a valid header go through read() or malformed().
  void receive_on(std::uint64_t conn, const pk::Bytes& bytes) {
    pk::FixedHeader h;
    ASSERT_EQ(pk::read_fixed_header(bytes, &h), pk::HeaderStatus::kComplete);
    // The session does not get this time with the packet. It sees it at the next on_timer, as the
    // engine's record of the last arrival.
    last_in_ = now_;
    mqtt::Actions out;
    s_.on_packet(now_, conn, h, pk::View(bytes).subspan(h.header_size), out);
    feed(out);
  }
  // A PUBLISH from the broker at QoS 1 or 2; "deliver <id>" when the handlers get it.
  void publish_in(std::uint8_t qos, std::uint16_t id) {
    // The PUBLISH goes through the same path as any other packet, so the lines show both the
    // delivery and the acknowledgement, in the order in which the session asked for them.
    pk::Bytes b;
    pk::encode_publish({"car/rc", "x", qos, false, false, id}, b);
    receive(b);
  }
  // What Backlog is answered with from now on.
  void backlog(std::size_t bytes) { backlog_ = bytes; }
  // The write under way stops being taken by the connection, or moves again.
  void write_stuck() { stuck_since_ = now_; }
  // Progress both clears the stall and counts as output, which moves the next PINGREQ back as
  // well.
  void write_moved() {
    stuck_since_.reset();
    last_out_ = now_;
  }
  // Bytes arrived or a write ended, outside the session's own packets (deliveries, relays).
  void traffic_in() { last_in_ = now_; }
  // Unlike a write that the session asks for, this leaves no line; it only changes what the next
  // on_timer is told.
  void traffic_out() { last_out_ = now_; }
  void lost(const std::string& text) { lost_on(conn_, text); }
  void lost_on(std::uint64_t conn, const std::string& text) {
    mqtt::Actions out;
    // The text ends up in the application's message, for example "lost: EOF" on a running
    // connection or "connect: network Error : EOF" during the opening.
    s_.on_lost(now_, conn, text, out);
    feed(out);
  }
  void malformed() {
    mqtt::Actions out;
    s_.on_malformed(now_, conn_, out);
    feed(out);
  }

  // Moves the clock on by `d`, firing the timer at each time it was asked for.
  void advance(std::chrono::milliseconds d) { advance_to(now_ + d); }
  void advance_to(SessionTime t) {
    // Fires the wake-ups one after the other at their exact times and not all at `t`. A wake-up at
    // 5 s and an advance to 12 s call on_timer at 5 s, then at whatever time the session asks for
    // next, say 10 s, and then set the clock to 12 s. A wake-up exactly at `t` still fires, so
    // that advance(30s) includes what is due at 30 s.
    while (wake_ && *wake_ <= t) {
      now_ = *wake_;
      // The wake-up is used up before the session is called. Only a Timer action sets a new one,
      // so a session that asks for nothing more ends the loop instead of firing at the same time
      // for ever.
      wake_.reset();
      mqtt::Actions out;
      // The three times are all the session learns about traffic outside its own packets: last
      // arrival, last write, and since when the write under way has been stuck, if it is.
      s_.on_timer(now_, last_in_, last_out_, out, stuck_since_);
      feed(out);
    }
    now_ = t;
  }
  std::optional<SessionTime> wake() const { return wake_; }
  // Set by the CONNECT and by the session's own packets, not by requests. Right after opened() it
  // is therefore the CONNECT.
  const pk::Bytes& last_write() const { return last_write_; }
  // The deadline of the last request's write.
  SessionTime last_until() const { return last_until_; }
  std::chrono::milliseconds last_quiesce() const { return last_quiesce_; }

 private:
  OpId token(const std::string& name) {
    // Tokens count from 1, so 0 stays free as the value of last_op_ before the first call.
    names_[++last_op_] = name;
    return last_op_;
  }
  // Writes the request among `out` as `outcome` says (the writer takes it unless the wait for it timed
  // out); its identifier, or 0 when there was none.
  std::uint16_t request(mqtt::Actions& out, Handed outcome) {
    // A call of the application yields at most one packet to write, and the test decides what
    // became of it. The order below matters: first the other actions, then the report that the
    // writer took the packet, then the line and the time of the write, and last the outcome.
    auto it = std::find_if(out.begin(), out.end(), [](const Action& a) {
      return std::holds_alternative<mqtt::act::Request>(a) || std::holds_alternative<mqtt::act::Publish>(a);
    });
    if (it == out.end()) {
      // Refused at once: the call's own answer, as the application sees it.
      std::erase_if(out, [&](const Action& a) {
        auto* c = std::get_if<mqtt::act::Complete>(&a);
        if (!c || !c->error || c->op != last_op_) return false;
        line("refused: " + c->error.message());
        return true;
      });
      feed(out);
      return 0;
    }
    // Copied before the erase invalidates the iterator. The action also has to leave the list,
    // because feed renders a request it finds there as an error line.
    const Action r = *it;
    out.erase(it);
    feed(out);
    std::uint16_t id = 0;
    std::string text;
    if (auto* q = std::get_if<mqtt::act::Request>(&r)) {
      id = q->packet_id;
      last_until_ = q->until;
      // A publication gets no text, so a PUBLISH that was written leaves no "write" line; tables
      // with publications show only their answers and failures.
      text = "write " + std::to_string(q->conn) + " " + describe(q->bytes);
    } else {
      const auto& p = std::get<mqtt::act::Publish>(r);
      id = p.publication.packet_id;
      last_until_ = p.until;
    }
    // kClosed and kFailed also count as taken: the writer had the packet and the write then
    // failed. Only kTimeout means that it never got that far. The records test relies on this
    // difference for UNSUBSCRIBE.
    if (outcome != Handed::kTimeout) {
      mqtt::Actions taken;
      s_.on_taken(now_, id, taken);
      feed(taken);
    }
    // A write that did not happen leaves no line and does not count as traffic for the keep-alive.
    if (outcome == Handed::kWritten) {
      if (!text.empty()) line(text);
      last_out_ = now_;
    }
    mqtt::Actions after;
    // "broken pipe" stands for the network's text. It is passed with every outcome, and the tables
    // show that it reaches the application for a PUBLISH whose write failed.
    s_.handed(now_, id, outcome, "broken pipe", after);
    feed(after);
    return id;
  }
  void line(const std::string& text) { lines_.push_back(seconds(now_) + " " + text); }
  // The wait before the next attempt that an event announces, when tables ask for it.
  std::string pause(const ConnectionEvent& e) const {
    if (!show_pauses_) return "";
    // e.pause is a length of time and not a point in time; adding kT0 only lets seconds() render
    // it. A pause of 1 s reads "next attempt 1s" whatever the current time is.
    return " (next attempt " + seconds(kT0 + e.pause) + ")";
  }

 public:
  // Off by default, so that most tables can leave the pauses out; the test of the reported pauses
  // turns it on.
  bool show_pauses_ = false;

 private:
  void feed(const mqtt::Actions& actions) {
    namespace act = mqtt::act;
    // Actions are carried out strictly in the order given, so the tables also fix the order in
    // which the session asks for things, such as closing a connection before reporting its loss.
    for (const Action& action : actions) {
      if (auto* a = std::get_if<act::Open>(&action)) {
        // From here on the inputs without an explicit connection belong to the new one. Until the
        // next Open they still name the old connection, even when it has been closed.
        conn_ = a->conn;
        line("open " + std::to_string(a->conn));
      } else if (auto* a = std::get_if<act::Handshake>(&action)) {
        // The CONNECT counts as a write, so the keep-alive's idle time starts no earlier than
        // here.
        last_out_ = now_;
        last_write_ = a->connect;
        line("write " + std::to_string(a->conn) + " " + describe(a->connect));
      } else if (auto* a = std::get_if<act::Read>(&action)) {
        line("read " + std::to_string(a->conn) + " up to " + std::to_string(a->max));
      } else if (auto* a = std::get_if<act::Write>(&action)) {
        last_out_ = now_;
        last_write_ = a->bytes;
        line("write " + std::to_string(a->conn) + " " + describe(a->bytes));
      } else if (auto* a = std::get_if<act::Start>(&action)) {
        // Bytes that arrived behind the CONNACK are shown only when there are some, so the usual
        // line is just "start 1".
        line("start " + std::to_string(a->conn) +
             (a->leftover.empty() ? "" : " with " + std::to_string(a->leftover.size()) + " bytes"));
      } else if (auto* a = std::get_if<act::Disconnect>(&action)) {
        last_quiesce_ = a->quiesce;
        // The DISCONNECT is compared byte for byte; other bytes would give "?".
        line("write " + std::to_string(a->conn) + " " +
             (a->bytes == pk::Bytes{0xe0, 0x00} ? "DISCONNECT" : "?"));
      } else if (auto* a = std::get_if<act::Close>(&action)) {
        line("close " + std::to_string(a->conn));
      } else if (auto* a = std::get_if<act::Timer>(&action)) {
        // `at` can be empty, which means that no wake-up is wanted, so this also disarms a timer
        // set earlier.
        wake_ = a->at;
      } else if (auto* a = std::get_if<act::Complete>(&action)) {
        line(names_[a->op] + ": " + (a->error ? a->error.message() : "ok"));
      } else if (auto* a = std::get_if<act::Deliver>(&action)) {
        line("deliver " + std::to_string(a->message.packet_id));
      } else if (auto* a = std::get_if<act::Backlog>(&action)) {
        // The question is answered on the spot, and what the session decides is carried out before
        // the remaining actions of this list. When the backlog is too large, the close therefore
        // follows directly after the acknowledgement that led to the question.
        mqtt::Actions more;
        s_.on_backlog(now_, a->conn, backlog_, more);
        feed(more);
      } else if (auto* a = std::get_if<act::State>(&action)) {
        state_ = a->state;
      } else if (auto* a = std::get_if<act::Records>(&action)) {
        records_ = a->records;
      } else if (std::holds_alternative<act::Stop>(action)) {
        line("stop");
        // The engine is gone after a stop: with no wake-up left, advancing by an hour cannot call
        // on_timer again.
        wake_.reset();
      } else if (std::holds_alternative<act::Request>(action) ||
                 std::holds_alternative<act::Publish>(action)) {
        // Requests go through request(), which takes them out of the list first. One that turns up
        // here came from a timer or a network event, and the line makes the table differ.
        line("request outside a call of the application");
      } else if (auto* a = std::get_if<act::Report>(&action)) {
        switch (a->event.kind) {
          case ConnectionEvent::Kind::kConnectionLost:
            line("lost: " + a->event.error.message() + pause(a->event));
            break;
          case ConnectionEvent::Kind::kReconnectFailed:
            line("reconnect failed: " + a->event.error.message() + pause(a->event));
            break;
          case ConnectionEvent::Kind::kReconnected:
            line("reconnected");
            break;
          case ConnectionEvent::Kind::kResubscribeFailed:
            // Names the filter, because several resubscriptions can fail at the same time and each
            // is reported on its own.
            line("resubscribe " + a->event.filter + " failed: " + a->event.error.message());
            break;
        }
      }
    }
  }

  Session s_;
  SessionState state_ = SessionState::kDisconnected;
  // Starts as an empty table and not as null, so records() also works before the session has
  // published one.
  std::shared_ptr<const mqtt::Subscriptions> records_ = std::make_shared<mqtt::Subscriptions>();
  SessionTime now_ = kT0;
  SessionTime last_in_ = kT0, last_out_ = kT0;
  std::optional<SessionTime> wake_;
  std::optional<SessionTime> stuck_since_;
  std::uint64_t conn_ = 0;
  std::map<OpId, std::string> names_;
  OpId last_op_ = 0;
  std::vector<std::string> lines_;
  pk::Bytes last_write_;
  SessionTime last_until_{};
  std::size_t backlog_ = 0;
  // -1 cannot be a real quiesce time, so a test can tell that no DISCONNECT was asked for yet.
  std::chrono::milliseconds last_quiesce_{-1};
};

using Lines = std::vector<std::string>;
using Steps = std::function<void(Harness&)>;

// The lines that start with `prefix` after the time ("open"), with their times.
Lines only(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const auto& l : lines) {
    // The text starts after the first space, since the time in front has no space in it: "10s open
    // 2" matches the prefix "open". An empty prefix keeps every line.
    if (l.compare(l.find(' ') + 1, prefix.size(), prefix) == 0) out.push_back(l);
  }
  return out;
}

// ---- opening ----

TEST(SessionOpening, FallsBackTo31OnceOnANewConnectionAndReportsTheLastAttempt) {
  struct Case {
    const char* name;
    Steps steps;  // after connect()
    Lines want;
    SessionState state;
  };
  const Case cases[] = {
      {"accepted at 3.1.1",
       [](Harness& h) {
         // Each opened() answers the Open before it, and each receive() goes to the connection
         // opened last, so the steps need no connection numbers.
         h.opened();
         h.receive(connack(0));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s start 1", "0s connect: ok"},
       SessionState::kConnected},
      {"refused at 3.1.1, accepted at 3.1",
       [](Harness& h) {
         h.opened();
         // The refusal closes connection 1 and opens connection 2 at once, without a pause and
         // without telling the application; it hears only of the last result.
         h.receive(connack(1));
         h.opened();
         h.receive(connack(0));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s start 2", "0s connect: ok"},
       SessionState::kConnected},
      {"refused at both levels: the second answer counts",
       [](Harness& h) {
         h.opened();
         // Code 4 has nothing to do with the protocol level and still leads to the attempt at 3.1:
         // any refusal of the first CONNECT does, not only code 1.
         h.receive(connack(4));
         h.opened();
         h.receive(connack(5));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: not Authorized"},
       SessionState::kDisconnected},
      {"refused at 3.1.1, 3.1 not spoken: the refusal counts",
       [](Harness& h) {
         h.opened();
         h.receive(connack(5));
         h.opened();
         // Code 1 at the second attempt only says that the broker does not speak 3.1, so the first
         // answer, "not Authorized", is the useful one and is what the application gets.
         h.receive(connack(1));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: not Authorized"},
       SessionState::kDisconnected},
      {"3.1.1 not spoken, nor 3.1: the second answer counts",
       [](Harness& h) {
         h.opened();
         h.receive(connack(1));
         h.opened();
         h.receive(connack(1));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: unacceptable protocol version"},
       SessionState::kDisconnected},
      {"closed at 3.1.1, 3.1 not spoken: the second answer counts",
       [](Harness& h) {
         h.opened();
         // A closed connection leads to the 3.1 attempt as well. It leaves no refusal to fall back
         // on, so the code 1 that follows is reported as it is.
         h.lost("EOF");
         h.opened();
         h.receive(connack(1));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: unacceptable protocol version"},
       SessionState::kDisconnected},
      {"no CONNACK first, twice",
       [](Harness& h) {
         h.opened();
         h.receive(kPingresp);
         h.opened();
         h.receive(kPingresp);
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: network Error : non-CONNACK first packet received"},
       SessionState::kDisconnected},
      {"closed, then refused",
       [](Harness& h) {
         h.opened();
         h.lost("EOF");
         h.opened();
         h.receive(connack(3));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: server Unavailable"},
       SessionState::kDisconnected},
      {"refused, then closed",
       [](Harness& h) {
         h.opened();
         h.receive(connack(2));
         h.opened();
         h.lost("EOF");
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: network Error : EOF"},
       SessionState::kDisconnected},
      {"a CONNACK too long, then bytes that are no packet",
       [](Harness& h) {
         h.opened();
         // A remaining length of 3 is not a valid CONNACK although its code reads 0, so the
         // connection is given up like a refused one.
         h.receive({0x20, 0x03, 0x00, 0x00, 0x00});
         h.opened();
         h.malformed();
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s close 2", "0s connect: network Error : malformed CONNACK received"},
       SessionState::kDisconnected},
      {"no answer within the connect time-out, at either level",
       [](Harness& h) {
         h.opened();
         // The time-out runs for each attempt separately: 30 s for the first and another 30 s for
         // the second, so connect() fails only at 60 s.
         h.advance(30s);
         h.opened();
         h.advance(30s);
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "30s close 1", "30s open 2", "30s write 2 CONNECT MQIsdp/3",
        "60s close 2", "60s connect: network Error : no answer to CONNECT within the connect time-out"},
       SessionState::kDisconnected},
      {"not opened: no attempt at 3.1",
       [](Harness& h) { h.open_failed("connection refused"); },
       {"0s open 1", "0s connect: network Error : connection refused"},
       SessionState::kDisconnected},
      {"an opening that never ends is given up past the connect time-out, with no attempt at 3.1",
       [](Harness& h) {
         // An opening gets 31 s, one more than the wait for a CONNACK. The late opened() finds the
         // connection given up and asks for a second close, so that the socket which did open in
         // the end does not stay behind.
         h.advance(31s);
         h.opened();  // too late: closed
       },
       {"0s open 1", "31s close 1", "31s connect: network Error : no connection within the connect time-out",
        "31s close 1"},
       SessionState::kDisconnected},
      {"refused at 3.1.1, then not opened",
       [](Harness& h) {
         h.opened();
         h.receive(connack(1));
         // An attempt that does not open ends the connect at once, and its error takes the place
         // of the refusal at 3.1.1.
         h.open_failed("connection refused");
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2",
        "0s connect: network Error : connection refused"},
       SessionState::kDisconnected},
      {"what the first connection says after it was given up changes nothing",
       [](Harness& h) {
         h.opened();
         h.receive(connack(1));
         // Connection 1 has been replaced by then. Neither its end nor its late CONNACK 0 may
         // touch connection 2, or the session would start on a closed connection.
         h.lost_on(1, "EOF");
         h.receive_on(1, connack(0));
         h.opened();
         h.receive(connack(0));
       },
       {"0s open 1", "0s write 1 CONNECT MQTT/4", "0s close 1", "0s open 2", "0s write 2 CONNECT MQIsdp/3",
        "0s start 2", "0s connect: ok"},
       SessionState::kConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each case: the clock, the connection numbers and the operation tokens
    // all start over, so every table begins with "0s open 1".
    Harness h;
    h.connect();
    c.steps(h);
    EXPECT_EQ(h.take(), c.want);
    EXPECT_EQ(h.state(), c.state);
  }
}

// The handshake's bytes as the engine reads them: the session frames the CONNACK, whatever the reads'
// sizes, asks for each next read, and hands on what came behind it.
TEST(SessionOpening, FramesTheConnackFromTheReadsAndHandsOnWhatFollows) {
  // A PUBLISH at QoS 0 with topic "a" and no payload: 2 bytes of header and 3 of body, which are
  // the 5 bytes handed on in the table.
  const pk::Bytes publish = {0x30, 0x03, 0x00, 0x01, 'a'};
  pk::Bytes with_publish = connack(0);
  with_publish.insert(with_publish.end(), publish.begin(), publish.end());
  struct Case {
    const char* name;
    std::vector<pk::Bytes> reads;
    Lines want;
  };
  // Four single bytes give three further reads, since the fourth completes the packet. In the case
  // of the CONNACK that is too long, 0x80 0x04 encodes 0 + 4 * 128 = 512 bytes of body, which
  // together with the 3 header bytes goes past the 512 that one read may bring.
  const Case cases[] = {
      {"byte by byte: a read asked for after each, until it is whole",
       {{0x20}, {0x02}, {0x00}, {0x00}},
       {"0s read 1 up to 512", "0s read 1 up to 512", "0s read 1 up to 512", "0s start 1", "0s connect: ok"}},
      {"with a PUBLISH behind it", {with_publish}, {"0s start 1 with 5 bytes", "0s connect: ok"}},
      {"another packet first: known by its first byte", {{0x30}}, {"0s close 1", "0s open 2"}},
      {"a CONNACK longer than a read may be: malformed", {{0x20, 0x80, 0x04}}, {"0s close 1", "0s open 2"}},
      {"a remaining length of five bytes: malformed",
       {{0x20, 0xff, 0xff, 0xff, 0xff, 0x7f}},
       {"0s close 1", "0s open 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.connect();
    h.opened();
    // Drops the lines of the open and the CONNECT, so the tables start with the first read's
    // result.
    h.take();
    for (const auto& r : c.reads) h.read(r);
    EXPECT_EQ(only(h.take(), ""), c.want);
  }
}

// The delivery thread's framing of the carrying connection's bytes, a pure function of them.
TEST(SessionInbound, FramesWhatTheReadBufferHolds) {
  using K = Session::Frame::Kind;
  struct Case {
    const char* name;
    pk::Bytes bytes;
    K kind;
    std::size_t size;
    bool more;  // a whole packet follows
  };
  // For an incomplete packet, size is the number of bytes the buffer has to hold before another
  // try: 5 while the header is incomplete, the longest a fixed header can be, and 2 + 5 = 7 once
  // the remaining length of 5 is known. A PUBLISH at QoS 0 is recognised here, while one at QoS 1
  // goes to the session as a packet because it needs an acknowledgement.
  const Case cases[] = {
      {"nothing yet", {}, K::kNeedMore, 5, false},
      {"half a remaining length", {0x30, 0x80}, K::kNeedMore, 5, false},
      {"a body still coming", {0x30, 0x05, 0x00, 0x01}, K::kNeedMore, 7, false},
      {"a remaining length of five bytes", {0x30, 0xff, 0xff, 0xff, 0xff, 0x7f}, K::kMalformed, 0, false},
      {"a PUBLISH whose topic runs past its body", {0x30, 0x02, 0x00, 0x05}, K::kMalformed, 0, false},
      {"a PUBLISH, with the next packet behind it",
       {0x30, 0x03, 0x00, 0x01, 'a', 0xd0, 0x00},
       K::kPublish,
       5,
       true},
      {"a PUBLISH, with half a packet behind it", {0x30, 0x03, 0x00, 0x01, 'a', 0xd0}, K::kPublish, 5, false},
      {"a PUBLISH at QoS 1: the session's",
       {0x32, 0x05, 0x00, 0x01, 'a', 0x00, 0x07},  // flags: QoS 1; topic "a"; packet identifier 7
       K::kPacket,
       7,
       false},
      {"a PINGRESP", {0xd0, 0x00}, K::kPacket, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session::Frame f = Session::frame(c.bytes);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.more, c.more);
    // A malformed packet has no meaningful size, so the table's 0 is only a filler for it.
    if (c.kind != K::kMalformed) {
      EXPECT_EQ(f.size, c.size);
    }
    if (c.kind == K::kPublish) {
      EXPECT_EQ(f.publish.topic, "a");
    }
  }
}

// Each acknowledgement of a received message is followed by the question of the backlog behind the
// write under way.
TEST(SessionInbound, AcknowledgementsPilingUpBehindAStuckWriteEndTheConnection) {
  Harness h;
  h.up();
  // Past the 5 s after which a connection counts as lasting, so the loss further down opens the
  // next connection at once and "10s open 2" appears in the same list.
  h.advance(10s);
  // Exactly the limit is still accepted; one byte more ends the connection. The acknowledgement
  // itself is asked for first in both cases, since the backlog is looked at only after it was
  // added.
  h.backlog(Session::kMaxControlBacklog);
  h.publish_in(1, 7);
  EXPECT_EQ(h.take(), (Lines{"10s deliver 7", "10s write 1 PUBACK 7"}));
  h.backlog(Session::kMaxControlBacklog + 1);
  h.publish_in(2, 8);
  EXPECT_EQ(h.take(), (Lines{"10s deliver 8", "10s write 1 PUBREC 8", "10s close 1",
                             "10s lost: acknowledgements not written", "10s open 2"}));
  EXPECT_EQ(h.state(), SessionState::kReconnecting);
}

TEST(SessionOpening, ConnackCodesGiveTheirTexts) {
  const std::pair<std::uint8_t, const char*> cases[] = {
      {1, "unacceptable protocol version"},
      {2, "identifier rejected"},
      {3, "server Unavailable"},
      {4, "bad user name or password"},
      {5, "not Authorized"},
      {6, "connection refused with return code 6"},
  };
  for (const auto& [code, text] : cases) {
    SCOPED_TRACE(text);
    Harness h;
    h.connect();
    h.opened();
    // The same code is given at both levels, because the first refusal only leads to the attempt
    // at 3.1. The last line is then the completion of the connect. Code 6 has no text of its own
    // and shows the general form with the number.
    h.receive(connack(code));
    h.opened();
    h.receive(connack(code));
    EXPECT_EQ(h.take().back(), std::string("0s connect: ") + text);
  }
}

TEST(SessionOpening, ConnectCarriesTheSettings) {
  struct Case {
    const char* name;
    std::function<void(mqtt::SessionSettings&)> options;
    std::optional<std::string> user, pass;  // the URI's user information
    std::string want;                       // protocol/level flags keep-alive id [user] [password]
  };
  // The flags are those of the CONNECT: 0x02 clean session, 0x80 user name, 0x40 password. With
  // both credentials that makes 0x80 + 0x40 + 0x02 = 0xc2, and 0x82 with a user name alone. The
  // keep-alive is sent in whole seconds in 16 bits, so 70000 s is capped at 65535 and 1.5 s
  // becomes 1.
  const Case cases[] = {
      {"the stack's settings", [](mqtt::SessionSettings&) {}, {}, {}, "MQTT/4 flags=02 keepalive=30 id=car"},
      {"user name and password", [](mqtt::SessionSettings&) {}, "u", "p",
       "MQTT/4 flags=c2 keepalive=30 id=car user=u password=p"},
      {"a password without a user name is not sent",
       [](mqtt::SessionSettings&) {},
       {},
       "p",
       "MQTT/4 flags=02 keepalive=30 id=car"},
      {"a user name without a password",
       [](mqtt::SessionSettings&) {},
       "u",
       {},
       "MQTT/4 flags=82 keepalive=30 id=car user=u"},
      {"the settings' credentials when the URI has no user information",
       [](mqtt::SessionSettings& o) {
         o.username = "su";
         o.password = "sp";
       },
       {},
       {},
       "MQTT/4 flags=c2 keepalive=30 id=car user=su password=sp"},
      {"the URI's user name takes the place of the settings', the password stays",
       [](mqtt::SessionSettings& o) {
         o.username = "su";
         o.password = "sp";
       },
       "u",
       {},
       "MQTT/4 flags=c2 keepalive=30 id=car user=u password=sp"},
      {"the URI's user name and password",
       [](mqtt::SessionSettings& o) {
         // Both come from the URI here and replace both settings. In the case before, the URI gave
         // only a user name and the password of the settings was sent with it.
         o.username = "su";
         o.password = "sp";
       },
       "u", "p", "MQTT/4 flags=c2 keepalive=30 id=car user=u password=p"},
      {"empty credentials are none", [](mqtt::SessionSettings& o) { o.password = "sp"; }, "", "p",
       "MQTT/4 flags=02 keepalive=30 id=car"},
      {"an empty client id",
       [](mqtt::SessionSettings& o) { o.client_id = ""; },
       {},
       {},
       "MQTT/4 flags=02 keepalive=30 id="},
      {"no clean session",
       [](mqtt::SessionSettings& o) { o.clean_session = false; },
       {},
       {},
       "MQTT/4 flags=00 keepalive=30 id=car"},
      {"a keep alive longer than the field holds",
       [](mqtt::SessionSettings& o) { o.keep_alive = 70000s; },
       {},
       {},
       "MQTT/4 flags=02 keepalive=65535 id=car"},
      {"a keep alive of 1.5 s in whole seconds",
       [](mqtt::SessionSettings& o) { o.keep_alive = 1500ms; },
       {},
       {},
       "MQTT/4 flags=02 keepalive=1 id=car"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::SessionSettings o = settings();
    c.options(o);
    Harness h(o);
    h.connect(c.user, c.pass);
    h.opened();
    // The CONNECT is decoded again from the bytes the engine was given, so the table compares what
    // the broker would receive and not what the settings say.
    const pk::Bytes& bytes = h.last_write();
    pk::FixedHeader fh;
    ASSERT_EQ(pk::read_fixed_header(bytes, &fh), pk::HeaderStatus::kComplete);
    auto got = pk::decode_connect(fh, pk::View(bytes).subspan(fh.header_size));
    ASSERT_TRUE(got);
    char flags[8];
    std::snprintf(flags, sizeof flags, "%02x", got->flags);
    std::string text = std::string(got->protocol_name) + "/" + std::to_string(got->level) +
                       " flags=" + flags + " keepalive=" + std::to_string(got->keep_alive) +
                       " id=" + std::string(got->client_id);
    if (got->username) text += " user=" + std::string(*got->username);
    if (got->password) text += " password=" + std::string(*got->password);
    EXPECT_EQ(text, c.want);
  }
}

TEST(SessionOpening, StringsLongerThanAPacketCarriesAreRefusedBeforeAnythingOpens) {
  // MQTT puts a 16-bit length in front of each string, so 65535 bytes is the most that fits and
  // 65536 is the first length refused. The last case shows that three strings of the longest size
  // still go into one CONNECT.
  const std::string huge(65536, 'x'), longest(65535, 'x');
  struct Case {
    const char* name;
    std::string client_id;
    std::optional<std::string> user, pass;
    Lines want;
  };
  const Case cases[] = {
      {"client id", huge, {}, {}, {"0s connect refused: client identifier longer than 65535 bytes"}},
      {"user name", "car", huge, "p", {"0s connect refused: user name or password longer than 65535 bytes"}},
      {"password", "car", "u", huge, {"0s connect refused: user name or password longer than 65535 bytes"}},
      {"the longest of each", longest, longest, longest, {"0s open 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::SessionSettings o = settings();
    o.client_id = c.client_id;
    Harness h(o);
    h.connect(c.user, c.pass);
    EXPECT_EQ(h.take(), c.want);
  }
}

// ---- what each state allows ----

TEST(SessionState, EachStateAllowsItsCalls) {
  struct Case {
    const char* name;
    Steps reach;
    SessionState state;
    Lines want;  // subscribe, unsubscribe, publish at QoS 1, connect, disconnect (which fails what waits)
  };
  const Case cases[] = {
      {"disconnected",
       [](Harness&) {},
       SessionState::kDisconnected,
       {"0s refused: not Connected", "0s refused: not Connected", "0s refused: not Connected", "0s stop"}},
      {"connecting",
       [](Harness& h) {
         h.connect();
         h.take();
       },
       SessionState::kConnecting,
       {"0s refused: not Connected", "0s refused: not Connected", "0s refused: not Connected",
        "0s connect refused: already connected or connecting", "0s connect: not Connected", "0s stop"}},
      {"connected",
       [](Harness& h) { h.up(); },
       SessionState::kConnected,
       {"0s write 1 SUBSCRIBE 1 a:0", "0s write 1 UNSUBSCRIBE 2 a",
        "0s connect refused: already connected or connecting", "0s write 1 DISCONNECT",
        "0s subscribe a: connection lost before Subscribe completed",
        "0s unsubscribe a: connection lost before Unsubscribe completed",
        "0s publish: connection lost before Publish completed", "0s stop"}},
      {"reconnecting",
       [](Harness& h) {
         // Lost at 0 s, before the connection counted as lasting, so the session is waiting for
         // its next attempt and no connection is open during the calls below.
         h.up();
         h.lost("EOF");
         h.take();
       },
       SessionState::kReconnecting,
       {"0s refused: not currently connected and ResumeSubs not set",
        "0s refused: not currently connected and ResumeSubs not set", "0s refused: not Connected",
        "0s connect refused: already connected or connecting", "0s stop"}},
      {"disconnected after a disconnect",
       [](Harness& h) {
         h.up();
         h.disconnect();
         h.take();
       },
       SessionState::kDisconnected,
       {"0s refused: not Connected", "0s refused: not Connected", "0s refused: not Connected", "0s stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.reach(h);
    ASSERT_EQ(h.state(), c.state);
    h.subscribe("a");
    h.unsubscribe({"a"});
    h.publish("publish");
    // When disconnected, a connect would be accepted and change the state under test, so that case
    // leaves it out and its table has one line fewer.
    if (c.state != SessionState::kDisconnected) h.connect();
    // Comes last because it ends every state. It fails the requests that the calls above left
    // waiting, and even a session that is already disconnected answers it with a stop.
    h.disconnect();
    EXPECT_EQ(h.take(), c.want);
    EXPECT_EQ(h.state(), SessionState::kDisconnected);
  }
}

TEST(SessionState, PublishIsSentDroppedOrRefusedByStateAndSize) {
  using V = Session::Verdict;
  // The largest payload leaves room for the 10 bytes of the topic and 4 bytes more. The cases at
  // QoS 0 show that this limit applies there as well, with one byte more being refused.
  const std::size_t most = pk::kMaxRemainingLength - 4 - 10;  // payload with a topic of 10 bytes
  struct Case {
    const char* name;
    SessionState state;
    std::uint8_t qos;
    std::size_t topic, payload;
    V want;
    std::string want_error;
  };
  // While reconnecting, QoS 0 is dropped without an error and QoS 1 is refused; while connecting,
  // even QoS 0 is refused.
  const Case cases[] = {
      {"connected, QoS 0", SessionState::kConnected, 0, 10, 10, V::kSend, ""},
      {"connected, QoS 2", SessionState::kConnected, 2, 10, 10, V::kSend, ""},
      {"connected, QoS 3", SessionState::kConnected, 3, 10, 10, V::kRefuse, "invalid QoS"},
      {"the longest topic", SessionState::kConnected, 0, 65535, 10, V::kSend, ""},
      {"a topic too long", SessionState::kConnected, 0, 65536, 10, V::kRefuse,
       "invalid Topic; longer than 65535 bytes"},
      {"the largest payload", SessionState::kConnected, 0, 10, most, V::kSend, ""},
      {"a payload too large", SessionState::kConnected, 0, 10, most + 1, V::kRefuse,
       "message too large for one packet"},
      {"reconnecting, QoS 0: dropped", SessionState::kReconnecting, 0, 10, 10, V::kDrop, ""},
      {"reconnecting, QoS 1", SessionState::kReconnecting, 1, 10, 10, V::kRefuse, "not Connected"},
      {"connecting", SessionState::kConnecting, 0, 10, 10, V::kRefuse, "not Connected"},
      {"disconnected", SessionState::kDisconnected, 0, 10, 10, V::kRefuse, "not Connected"},
  };
  mqtt::SessionSettings o = settings();
  // A value other than the default, so that the check below proves the wait comes from the
  // settings.
  o.write_wait = 7s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Session::PublishCheck check = Session::check_publish(o, c.state, c.qos, c.topic, c.payload);
    EXPECT_EQ(check.verdict, c.want);
    EXPECT_EQ(check.error.message(), c.want_error);
    if (c.want == V::kSend) {
      EXPECT_EQ(check.wait, 7s);
    }
  }
}

// ---- keep-alive ----

TEST(SessionKeepAlive, PingsAfterIdleTimeAndGivesUpOnASilentBroker) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive, ping_timeout;
    Steps steps;  // connected at 0 s
    Lines want;
  };
  // The keep-alive is looked at every half interval, but at least every 5 s: every 5 s for 10, 11
  // and 30 s, every 1.5 s for 3 s and every second for 2 s. A PINGREQ or a loss can only happen at
  // such a look, which explains times later than the plain sum: with 11 s the PINGREQ goes out at
  // 15 s, and with a ping time-out of 12 s the loss at 30 + 12 = 42 s is seen at 45 s.
  const Case cases[] = {
      {"idle: PINGREQ 30 s after the CONNACK; answered, the next 30 s after it",
       30s,
       10s,
       [](Harness& h) {
         // The PINGREQ is itself a write at 30 s, so the next one is due at 60 s although the
         // PINGRESP arrived a little later.
         h.advance(30s);
         h.advance(100ms);
         h.receive(kPingresp);
         h.advance_to(kT0 + 60s);
       },
       {"30s write 1 PINGREQ", "60s write 1 PINGREQ"}},
      {"traffic both ways at 3 s: PINGREQ at 35 s",
       30s,
       10s,
       [](Harness& h) {
         // The idle time ends at 3 + 30 = 33 s, and the next look after that is at 35 s. The run
         // stops at 44 s, before the missing answer would end the connection.
         h.advance(3s);
         h.traffic_in();
         h.traffic_out();
         h.advance_to(kT0 + 44s);
       },
       {"35s write 1 PINGREQ"}},
      {"only arrivals: PINGREQ 30 s after the last write",
       30s,
       10s,
       [](Harness& h) {
         // Arrivals alone do not hold back the PINGREQ: the last write was the CONNECT at 0 s. The
         // run ends at 34 s, before the ping time-out.
         for (int i = 0; i < 34; ++i) {
           h.advance(1s);
           h.traffic_in();
         }
       },
       {"30s write 1 PINGREQ"}},
      {"only writes: PINGREQ 30 s after the last arrival",
       30s,
       10s,
       [](Harness& h) {
         for (int i = 0; i < 34; ++i) {
           h.advance(1s);
           h.traffic_out();
         }
       },
       {"30s write 1 PINGREQ"}},
      {"unanswered: lost 10 s later, the first attempt at once",
       30s,
       10s,
       [](Harness& h) { h.advance_to(kT0 + 40s); },
       {"30s write 1 PINGREQ", "40s close 1", "40s lost: pingresp not received, disconnecting",
        "40s open 2"}},
      {"a PINGRESP just inside the time-out keeps the connection",
       30s,
       10s,
       [](Harness& h) {
         // The look at 40 s finds the PINGREQ answered. The run ends at 59 s, just before the next
         // PINGREQ would be due, 30 s after the one at 30 s.
         h.advance(39s);
         h.receive(kPingresp);
         h.advance_to(kT0 + 59s);
       },
       {"30s write 1 PINGREQ"}},
      {"a ping time-out of 12 s is seen at the next check",
       30s,
       12s,
       [](Harness& h) { h.advance_to(kT0 + 45s); },
       {"30s write 1 PINGREQ", "45s close 1", "45s lost: pingresp not received, disconnecting",
        "45s open 2"}},
      {"keep alive 10 s: checked every 5 s",
       10s,
       10s,
       [](Harness& h) { h.advance_to(kT0 + 20s); },
       {"10s write 1 PINGREQ", "20s close 1", "20s lost: pingresp not received, disconnecting",
        "20s open 2"}},
      {"keep alive 11 s: still checked every 5 s",
       11s,
       10s,
       [](Harness& h) { h.advance_to(kT0 + 16s); },
       {"15s write 1 PINGREQ"}},
      {"keep alive 3 s: checked every 1.5 s; lost before it lasted, so the pause follows",
       3s,
       1s,
       [](Harness& h) { h.advance_to(kT0 + 6s); },
       {"3s write 1 PINGREQ", "4.500s close 1", "4.500s lost: pingresp not received, disconnecting",
        "5.500s open 2"}},
      {"keep alive 2 s, ping time-out 1 s: checked every second",
       2s,
       1s,
       [](Harness& h) { h.advance_to(kT0 + 3s); },
       {"2s write 1 PINGREQ", "3s close 1", "3s lost: pingresp not received, disconnecting"}},
      {"no keep alive: never a PINGREQ", 0s, 10s, [](Harness& h) { h.advance(1h); }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::SessionSettings o = settings();
    // Set before the harness is built, because the session takes its settings when it is
    // constructed.
    o.keep_alive = c.keep_alive;
    o.ping_timeout = c.ping_timeout;
    Harness h(o);
    h.up();
    c.steps(h);
    EXPECT_EQ(h.take(), c.want);
  }
}

// A broker that stops reading: its socket's queue fills and the write under way waits. The connection
// ends once the stall time-out (30 s) passed without progress, sooner than the keep-alive would see it.
TEST(SessionKeepAlive, AWriteThatMakesNoProgressForTheWriteWaitEndsTheConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds keep_alive;
    Steps steps;  // connected at 0 s
    Lines want;
  };
  const Case cases[] = {
      {"stuck from 12 s: lost at 42 s, before the unanswered PINGREQ would end it",
       30s,
       [](Harness& h) {
         // Traffic both ways at 12 s moves the PINGREQ to the first look after 42 s. The stall
         // ends at 12 + 30 = 42 s as well, and the loss at that time shows that it is not tied to
         // the 5 s steps of the keep-alive.
         h.advance(12s);
         h.traffic_in();
         h.traffic_out();
         h.write_stuck();
         h.advance(40s);
       },
       {"42s close 1", "42s lost: write made no progress, disconnecting", "42s open 2"}},
      {"moving again at 35 s keeps the connection; stuck again from 45 s: lost at 75 s",
       0s,
       [](Harness& h) {
         h.advance(10s);
         h.write_stuck();
         // 25 s without progress is less than the 30 s allowed. The second stall is counted from
         // its own start, so it ends the connection at 45 + 30 = 75 s and not earlier because of
         // the first.
         h.advance(25s);
         h.write_moved();
         h.advance(10s);
         h.write_stuck();
         h.advance(40s);
       },
       {"75s close 1", "75s lost: write made no progress, disconnecting", "75s open 2"}},
      {"no keep-alive: the stuck write still ends the connection on time",
       0s,
       [](Harness& h) {
         // The session hears of the stall only when its timer fires. It wakes at 5 s, when the
         // connection counts as lasting, and again at 35 s; there it sees a write stuck since 10 s
         // and can still end the connection exactly at 40 s.
         h.advance(10s);
         h.write_stuck();
         h.advance(40s);
       },
       {"40s close 1", "40s lost: write made no progress, disconnecting", "40s open 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::SessionSettings o = settings();
    o.keep_alive = c.keep_alive;
    Harness h(o);
    h.up();
    c.steps(h);
    EXPECT_EQ(h.take(), c.want);
  }
}

// PUBLISH from the broker: the acknowledgement of its QoS, and one delivery per QoS 2 message even
// when the broker sends it again (DUP) before our PUBREC reached it.
TEST(SessionInbound, AcknowledgesByQosAndHandsAQos2MessageOnOnce) {
  struct Case {
    const char* name;
    Steps steps;
    Lines want;
  };
  const Case cases[] = {
      {"QoS 1: every copy is delivered and acknowledged",
       [](Harness& h) {
         // QoS 1 promises delivery at least once, so the session does not look for repeats of an
         // identifier.
         h.publish_in(1, 7);
         h.publish_in(1, 7);
       },
       {"0s deliver 7", "0s write 1 PUBACK 7", "0s deliver 7", "0s write 1 PUBACK 7"}},
      {"QoS 2 repeated before PUBREL: delivered once, PUBREC each time",
       [](Harness& h) {
         // The identifier 7 is remembered from the first copy until the PUBREL. The second copy is
         // still answered with a PUBREC, as the broker would otherwise keep sending it.
         h.publish_in(2, 7);
         h.publish_in(2, 7);
         h.receive(ack(pk::Type::kPubrel, 7));
       },
       {"0s deliver 7", "0s write 1 PUBREC 7", "0s write 1 PUBREC 7", "0s write 1 PUBCOMP 7"}},
      {"QoS 2 after its PUBREL: the identifier is free again",
       [](Harness& h) {
         h.publish_in(2, 7);
         h.receive(ack(pk::Type::kPubrel, 7));
         // The PUBREL ended the first message, so the same identifier now belongs to a new one and
         // has to be delivered.
         h.publish_in(2, 7);
       },
       {"0s deliver 7", "0s write 1 PUBREC 7", "0s write 1 PUBCOMP 7", "0s deliver 7",
        "0s write 1 PUBREC 7"}},
      {"QoS 2 on a new connection: what the last one kept is forgotten",
       [](Harness& h) {
         // Lets the connection count as lasting, so the loss opens connection 2 at the same time
         // and the steps need no further advance.
         h.advance(10s);
         h.publish_in(2, 7);
         h.lost("EOF");
         h.opened();
         h.receive(connack(0));
         h.publish_in(2, 7);
       },
       {"10s deliver 7", "10s write 1 PUBREC 7", "10s close 1", "10s lost: EOF", "10s open 2",
        "10s write 2 CONNECT MQTT/4", "10s start 2", "10s reconnected", "10s deliver 7",
        "10s write 2 PUBREC 7"}},
      {"on a connection that no longer carries the session: nothing",
       [](Harness& h) {
         h.lost("EOF");
         h.take();
         // The loss at 0 s is followed by a pause, so no new connection has been opened and this
         // PUBLISH still arrives on connection 1, which was given up.
         h.publish_in(1, 7);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.up();
    c.steps(h);
    EXPECT_EQ(h.take(), c.want);
  }
}

TEST(SessionKeepAlive, NoKeepAliveLeavesOnlyTheWriteCheckOnceTheConnectionLasted) {
  mqtt::SessionSettings o = settings();
  o.keep_alive = 0s;
  Harness h(o);
  h.up();
  ASSERT_EQ(h.wake(), kT0 + 5s);  // when the connection counts as lasting
  h.advance(5s);
  EXPECT_EQ(h.wake(), kT0 + 35s);  // a look at the write under way, a stall time-out after the last
  // With neither a keep-alive nor a stall time-out there is nothing left to watch after the 5 s,
  // so the session asks for no wake-up at all.
  o.write_stall_timeout = 0s;
  Harness never(o);
  never.up();
  never.advance(5s);
  EXPECT_EQ(never.wake(), std::nullopt);
}

// ---- reconnection ----

// Fails each attempt at once, `n` times, and returns the times of the attempts.
Lines fail_attempts(Harness& h, int n) {
  for (int i = 0; i < n; ++i) {
    // When the loss opened a connection at once, the first failure here belongs to it. When the
    // loss was followed by a pause, it names the old connection and is ignored, and the first
    // attempt comes with the advance. The same `n` thus gives n + 1 attempts in the first case and
    // n in the second.
    h.open_failed("connection refused");
    if (!h.wake()) break;
    h.advance_to(*h.wake());
  }
  return only(h.take(), "open");
}

TEST(SessionReconnect, AtOnceAfterALastingConnectionThenDoublingPausesUpToTheCap) {
  Harness h;
  h.up();
  h.advance(10s);
  h.lost("EOF");
  EXPECT_EQ(h.state(), SessionState::kReconnecting);
  // The first attempt has no pause, then come 1, 2, 4 and so on up to 512 s. The next doubling
  // would give 1024 s and is cut to the cap of 600 s: 1033 + 600 = 1633 and 1633 + 600 = 2233.
  EXPECT_EQ(fail_attempts(h, 12), (Lines{"10s open 2", "11s open 3", "13s open 4", "17s open 5", "25s open 6",
                                         "41s open 7", "73s open 8", "137s open 9", "265s open 10",
                                         "521s open 11", "1033s open 12", "1633s open 13", "2233s open 14"}));
}

// Found by the session fuzzer: with a cap below the first pause, the first pause was longer than the
// next ones. The cap bounds every pause.
TEST(SessionReconnect, ACapBelowTheFirstPauseBoundsEveryPause) {
  mqtt::SessionSettings o = settings();
  o.first_reconnect_pause = 1s;
  o.max_reconnect_interval = 400ms;
  Harness h(o);
  h.up();
  // The connection is lost before it lasted 5 s, so even the first attempt has to wait: 1 s plus
  // the cap of 0.4 s gives 1.4 s, and each later pause is 0.4 s as well.
  h.advance(1s);
  h.lost("EOF");
  EXPECT_EQ(fail_attempts(h, 3), (Lines{"1.400s open 2", "1.800s open 3", "2.200s open 4"}));
}

// What the application is told about each wait: the loss with the pause before the first attempt, then
// each failed attempt with the pause before the next one, whatever made it fail.
TEST(SessionReconnect, ReportsThePauseBeforeEachNextAttempt) {
  struct Case {
    const char* name;
    Steps steps;  // connected at 0 s
    Lines want;
  };
  const Case cases[] = {
      {"after a lasting connection: at once, then 1 s, 2 s (open failed, refused, no CONNACK)",
       [](Harness& h) {
         // Three kinds of failure in a row share one sequence of pauses: the open fails at 10 s (1
         // s), the CONNACK refuses at 11 s (2 s), and the CONNECT sent at 13 s gets no answer
         // until 43 s (4 s).
         h.advance(10s);
         h.lost("EOF");
         h.open_failed("connection refused");
         h.advance(1s);
         h.opened();
         h.receive(connack(5));
         h.advance(2s);
         h.opened();
         h.advance(30s);
       },
       {"10s lost: EOF (next attempt 0s)",
        "10s reconnect failed: network Error : connection refused (next attempt 1s)",
        "11s reconnect failed: not Authorized (next attempt 2s)",
        "43s reconnect failed: network Error : no answer to CONNECT within the connect time-out (next "
        "attempt 4s)"}},
      {"an attempt whose opening never ends fails like any other, and the next ones follow",
       [](Harness& h) {
         h.advance(10s);
         h.lost("EOF");
         // The opening that started at 10 s is given up at 10 + 31 = 41 s. The next one follows
         // after 1 s, at 42 s, which is where this advance ends and the following failure applies.
         h.advance(32s);
         h.open_failed("connection refused");
       },
       {"10s lost: EOF (next attempt 0s)",
        "41s reconnect failed: network Error : no connection within the connect time-out (next attempt 1s)",
        "42s reconnect failed: network Error : connection refused (next attempt 2s)"}},
      {"lost within 5 s: the pause counts as after a failed attempt",
       [](Harness& h) {
         h.advance(4s);
         h.lost("EOF");
       },
       {"4s lost: EOF (next attempt 1s)"}},
      {"a refused resubscription ends the attempt; a later loss keeps doubling",
       [](Harness& h) {
         h.receive(suback(h.subscribe("a")));
         h.advance(10s);
         h.lost("EOF");
         h.opened();
         h.receive(connack(0));
         // The SUBSCRIBE of the set-up took identifier 1, so the resubscription on connection 2
         // has identifier 2. Its refusal counts as a failed attempt although the CONNACK accepted
         // the connection. The loss at 12 s comes 1 s after the next start, so the pause doubles
         // to 2 s.
         h.receive(suback(2, 0x80));
         h.advance(1s);
         h.opened();
         h.receive(connack(0));
         h.advance(1s);
         h.lost("EOF");
       },
       {"10s lost: EOF (next attempt 0s)",
        "10s reconnect failed: subscription refused by the broker (next attempt 1s)",
        "12s lost: EOF (next attempt 2s)"}},
      {"a resubscription refused with reason codes of MQTT 5, again and again: the pauses double",
       [](Harness& h) {
         h.receive(suback(h.subscribe("a")));
         h.advance(10s);
         h.lost("EOF");
         for (std::uint8_t code : {0x87, 0x8f, 0x8f}) {
           h.opened();
           h.receive(connack(0));
           // The connection number doubles as the identifier: connection 1 used identifier 1, and
           // each later connection sends one resubscription, so connection 2 carries identifier 2,
           // connection 3 identifier 3 and so on. This holds only while the case subscribes to a
           // single filter.
           h.receive(suback(static_cast<std::uint16_t>(h.conn()), code));
           h.advance_to(*h.wake());
         }
       },
       {"10s lost: EOF (next attempt 0s)",
        "10s reconnect failed: subscription refused by the broker (next attempt 1s)",
        "11s reconnect failed: subscription refused by the broker (next attempt 2s)",
        "13s reconnect failed: subscription refused by the broker (next attempt 4s)"}},
      {"no automatic reconnection: nothing to wait for",
       [](Harness& h) {
         h.advance(10s);
         h.lost("EOF");
       },
       {"10s lost: EOF (next attempt 0s)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::SessionSettings o = settings();
    // The case is picked out by the start of its name, so renaming it or giving another case a
    // name that starts the same way changes what is tested.
    o.auto_reconnect = !std::string_view(c.name).starts_with("no automatic");
    Harness h(o);
    h.show_pauses_ = true;
    h.up();
    c.steps(h);
    Lines events;
    for (const auto& l : h.take()) {
      // Keeps only the two kinds of line that announce a pause; opens, writes and closes are
      // covered by other tests.
      if (!only({l}, "lost").empty() || !only({l}, "reconnect failed").empty()) events.push_back(l);
    }
    EXPECT_EQ(events, c.want);
  }
}

TEST(SessionReconnect, PausesResetOnlyAfterAConnectionLastedWithEverySubscriptionInPlace) {
  struct Case {
    const char* name;
    Steps steps;  // connected at 0 s
    Lines want;
  };
  const Case cases[] = {
      {"lost within 5 s: a failed attempt, the pause follows",
       [](Harness& h) {
         // 4 s is less than the 5 s a connection has to last, so the first pause of 1 s applies
         // and the next attempt is at 5 s.
         h.advance(4s);
         h.lost("EOF");
         h.advance(2s);
       },
       {"4s close 1", "4s lost: EOF", "5s open 2"}},
      {"lost after 5 s: the first attempt at once, the next after 1 s",
       [](Harness& h) {
         // Exactly 5 s already counts as lasting, so the loss is followed by an attempt at the
         // same time.
         h.advance(5s);
         h.lost("EOF");
         h.open_failed("connection refused");
         h.advance(2s);
       },
       {"5s close 1", "5s lost: EOF", "5s open 2", "5s reconnect failed: network Error : connection refused",
        "6s open 3"}},
      {"reconnected and lost again within 5 s: the pauses go on doubling",
       [](Harness& h) {
         h.advance(10s);
         h.lost("EOF");
         h.open_failed("connection refused");
         h.advance(1s);
         h.opened();
         h.receive(connack(0));
         // The connection of 11 s lasts only 3 s and does not reset the pauses: after the 1 s used
         // before it, the next pause is 2 s, so the attempt comes at 14 + 2 = 16 s.
         h.advance(3s);
         h.lost("EOF");
         h.advance(2s);
       },
       {"10s close 1", "10s lost: EOF", "10s open 2",
        "10s reconnect failed: network Error : connection refused", "11s open 3",
        "11s write 3 CONNECT MQTT/4", "11s start 3", "11s reconnected", "14s close 3", "14s lost: EOF",
        "16s open 4"}},
      {"5 s with the subscription in place: at once again",
       [](Harness& h) {
         h.receive(suback(h.subscribe("a")));
         h.advance(10s);
         h.lost("EOF");
         h.opened();
         h.receive(connack(0));
         h.advance(4s);
         // The 5 s start when the subscription is back in place, at 14 s, and not at the CONNACK
         // at 10 s. The loss at 19 s is exactly 5 s later, so the next attempt comes at once.
         h.receive(suback(2));
         h.advance(5s);
         h.lost("EOF");
       },
       {"0s write 1 SUBSCRIBE 1 a:0", "0s subscribe a: ok", "10s close 1", "10s lost: EOF", "10s open 2",
        "10s write 2 CONNECT MQTT/4", "10s start 2", "10s reconnected", "10s write 2 SUBSCRIBE 2 a:0",
        "19s close 2", "19s lost: EOF", "19s open 3"}},
      {"up 9 s, but the subscription in place only 5 s less a millisecond: a failed attempt",
       [](Harness& h) {
         h.receive(suback(h.subscribe("a")));
         h.advance(10s);
         h.lost("EOF");
         h.opened();
         h.receive(connack(0));
         h.advance(4s);
         h.receive(suback(2));
         // One millisecond less than in the case above makes the loss count as a failed attempt,
         // with a pause of 1 s, although the connection had been up for almost 9 s.
         h.advance(4999ms);
         h.lost("EOF");
         h.advance(1s);
       },
       {"0s write 1 SUBSCRIBE 1 a:0", "0s subscribe a: ok", "10s close 1", "10s lost: EOF", "10s open 2",
        "10s write 2 CONNECT MQTT/4", "10s start 2", "10s reconnected", "10s write 2 SUBSCRIBE 2 a:0",
        "18.999s close 2", "18.999s lost: EOF", "19.999s open 3"}},
      {"a refused CONNACK while reconnecting: no 3.1 attempt, the pause, the kept level",
       [](Harness& h) {
         h.advance(10s);
         h.lost("EOF");
         h.opened();
         // Only the application's first connect tries both levels. Here the refusal ends the
         // attempt, and connection 3 uses MQTT/4 again after the pause.
         h.receive(connack(5));
         h.advance(1s);
         h.opened();
       },
       {"10s close 1", "10s lost: EOF", "10s open 2", "10s write 2 CONNECT MQTT/4", "10s close 2",
        "10s reconnect failed: not Authorized", "11s open 3", "11s write 3 CONNECT MQTT/4"}},
      {"a disconnect during the pause ends the reconnection",
       [](Harness& h) {
         h.lost("EOF");
         // No connection is open during the pause, so there is no DISCONNECT to write and the stop
         // is the only answer. The hour that follows shows that the pending attempt is gone too.
         h.disconnect();
         h.advance(1h);
       },
       {"0s close 1", "0s lost: EOF", "0s stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.up();
    c.steps(h);
    EXPECT_EQ(h.take(), c.want);
  }
}

TEST(SessionReconnect, ABrokerThatDropsEachConnectionAfterTheSubscriptionIsNotHammered) {
  Harness h;
  h.up();
  h.receive(suback(h.subscribe("a")));
  h.advance(10s);
  h.lost("EOF");
  // Six rounds, each with one resubscription: identifier 1 was used before the loss, so the rounds
  // see 2 to 7. Every connection is accepted, gets its SUBACK and is then lost at once, so none
  // lasts and the pauses go 1, 2, 4, 8, 16, 32 s.
  for (std::uint16_t id = 2; id < 8; ++id) {
    h.opened();
    h.receive(connack(0));
    h.receive(suback(id));
    h.lost("EOF");
    h.advance_to(*h.wake());
  }
  EXPECT_EQ(only(h.take(), "open"), (Lines{"10s open 2", "11s open 3", "13s open 4", "17s open 5",
                                           "25s open 6", "41s open 7", "73s open 8"}));
}

TEST(SessionReconnect, KeepsTheLevelThatWorked) {
  Harness h;
  h.connect();
  h.opened();
  h.receive(connack(1));
  h.opened();
  h.receive(connack(0));
  h.advance(10s);
  h.lost("EOF");
  h.opened();
  // The level is settled by the first connect: connection 3 starts with MQIsdp/3 and does not try
  // 3.1.1 first.
  EXPECT_EQ(only(h.take(), "write"), (Lines{"0s write 1 CONNECT MQTT/4", "0s write 2 CONNECT MQIsdp/3",
                                            "10s write 3 CONNECT MQIsdp/3"}));
}

TEST(SessionReconnect, WithoutAutomaticReconnectionALossEndsTheSession) {
  mqtt::SessionSettings o = settings();
  o.auto_reconnect = false;
  Harness h(o);
  h.up();
  h.advance(10s);
  h.lost("EOF");
  // An hour without a line shows that neither a reconnection nor a keep-alive check outlives the
  // loss.
  h.advance(1h);
  EXPECT_EQ(h.take(), (Lines{"10s close 1", "10s lost: EOF"}));
  EXPECT_EQ(h.state(), SessionState::kDisconnected);
}

// ---- requests and their answers ----

TEST(SessionRequests, AnswersCompleteTheirRequests) {
  struct Case {
    const char* name;
    Steps steps;  // connected at 0 s
    Lines want;
  };
  const Case cases[] = {
      {"SUBACK granted",
       [](Harness& h) { h.receive(suback(h.subscribe("a", 1), 1)); },
       {"0s write 1 SUBSCRIBE 1 a:1", "0s subscribe a: ok"}},
      {"SUBACK refused",
       [](Harness& h) { h.receive(suback(h.subscribe("a"), 0x80)); },
       {"0s write 1 SUBSCRIBE 1 a:0", "0s subscribe a: subscription refused by the broker"}},
      {"SUBACK refused with a reason code of MQTT 5 (0x8f, invalid filter)",
       [](Harness& h) { h.receive(suback(h.subscribe("a"), 0x8f)); },
       {"0s write 1 SUBSCRIBE 1 a:0", "0s subscribe a: subscription refused by the broker"}},
      {"UNSUBACK",
       [](Harness& h) {
         // One UNSUBSCRIBE carries both filters and is answered by one UNSUBACK, so there is a
         // single completion for the two.
         h.receive(unsuback(h.unsubscribe({"a", "b"})));
       },
       {"0s write 1 UNSUBSCRIBE 1 a b", "0s unsubscribe a b: ok"}},
      {"an unsubscription of no filter asks nothing",
       [](Harness& h) { h.unsubscribe({}); },
       {"0s unsubscribe: ok"}},
      {"QoS 1: PUBACK",
       [](Harness& h) { h.receive(ack(pk::Type::kPuback, h.publish("publish"))); },
       {"0s publish: ok"}},
      {"QoS 2: PUBREL answers PUBREC, PUBCOMP completes",
       [](Harness& h) {
         auto id = h.publish("publish");
         // The PUBREC only moves the publication on to the PUBREL with the same identifier; the
         // application hears of it when the PUBCOMP arrives.
         h.receive(ack(pk::Type::kPubrec, id));
         h.receive(ack(pk::Type::kPubcomp, id));
       },
       {"0s write 1 PUBREL 1", "0s publish: ok"}},
      {"the broker's QoS 2 delivery: PUBCOMP answers PUBREL",
       [](Harness& h) { h.receive(ack(pk::Type::kPubrel, 9)); },
       {"0s write 1 PUBCOMP 9"}},
      {"answers to nothing are ignored",
       [](Harness& h) {
         // None of these identifiers was issued. A late answer to a request that already timed out
         // looks the same, so it must not end the connection.
         h.receive(suback(7));
         h.receive(unsuback(8));
         h.receive(ack(pk::Type::kPuback, 9));
         h.receive(ack(pk::Type::kPubcomp, 10));
       },
       {}},
      {"a SUBACK to a publication",
       [](Harness& h) { h.receive(suback(h.publish("publish"))); },
       {"0s publish: unexpected SUBACK"}},
      {"an UNSUBACK to a subscription",
       [](Harness& h) { h.receive(unsuback(h.subscribe("a"))); },
       {"0s write 1 SUBSCRIBE 1 a:0", "0s subscribe a: unexpected UNSUBACK"}},
      {"a PUBACK to a subscription leaves it waiting",
       [](Harness& h) {
         auto id = h.subscribe("a");
         // The acknowledgement fits no publication and is ignored, so the SUBACK that follows
         // still completes the subscription normally.
         h.receive(ack(pk::Type::kPuback, id));
         h.receive(suback(id));
       },
       {"0s write 1 SUBSCRIBE 1 a:0", "0s subscribe a: ok"}},
      {"filters that cannot be subscribed",
       [](Harness& h) {
         h.subscribe("");
         h.subscribe("a/#/b");
         h.subscribe(std::string(65536, 'a'));
         // One bad filter refuses the whole request, the valid "a" included, and nothing is
         // written.
         h.unsubscribe({"a", std::string(65536, 'a')});
       },
       {"0s refused: invalid Topic; empty string",
        "0s refused: invalid Topic; multi-level wildcard must be last level",
        "0s refused: invalid Topic; longer than 65535 bytes",
        "0s refused: invalid Topic; longer than 65535 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.up();
    c.steps(h);
    EXPECT_EQ(h.take(), c.want);
    // Holds for every case of the table: even an answer of the wrong kind fails at most its
    // request and leaves the connection up.
    EXPECT_EQ(h.state(), SessionState::kConnected);
  }
}

TEST(SessionRequests, SubackAndUnsubackAreAwaitedForTheConnectTimeoutAfterTheWrite) {
  mqtt::SessionSettings o = settings();
  // Without a keep-alive no PINGREQ gets in between, so the lines below are those of the requests
  // alone.
  o.keep_alive = 0s;
  Harness h(o);
  h.up();
  h.advance(1s);
  auto sub = h.subscribe("a");
  h.advance(2s);
  h.unsubscribe({"b"});
  // One millisecond before the first deadline, 1 + 30 = 31 s. The second request has its own, 3 +
  // 30 = 33 s.
  h.advance_to(kT0 + 30999ms);
  EXPECT_EQ(h.take(), (Lines{"1s write 1 SUBSCRIBE 1 a:0", "3s write 1 UNSUBSCRIBE 2 b"}));
  h.advance_to(kT0 + 40s);
  h.receive(suback(sub));  // too late: ignored
  EXPECT_EQ(h.take(), (Lines{"31s subscribe a: subscribe was broken by timeout",
                             "33s unsubscribe b: unsubscribe was broken by timeout"}));
  EXPECT_EQ(h.state(), SessionState::kConnected);  // the connection stays
}

TEST(SessionRequests, WritesThatDidNotHappenFailTheRequest) {
  struct Case {
    const char* name;
    std::function<void(Harness&, Handed)> request;
    Handed outcome;
    std::string want;
  };
  // Gives the three kinds of request the same signature, so one table can run each of them through
  // the same outcomes.
  auto sub = [](Harness& h, Handed o) { h.subscribe("a", 0, o); };
  auto unsub = [](Harness& h, Handed o) { h.unsubscribe({"a"}, o); };
  auto pub = [](Harness& h, Handed o) { h.publish("publish", o); };
  const Case cases[] = {
      {"SUBSCRIBE not taken in time", sub, Handed::kTimeout,
       "0s subscribe a: subscribe was broken by timeout"},
      {"SUBSCRIBE on a closed connection", sub, Handed::kClosed,
       "0s subscribe a: connection lost before Subscribe completed"},
      {"SUBSCRIBE write failed", sub, Handed::kFailed,
       "0s subscribe a: connection lost before Subscribe completed"},
      {"UNSUBSCRIBE not taken in time", unsub, Handed::kTimeout,
       "0s unsubscribe a: unsubscribe was broken by timeout"},
      {"UNSUBSCRIBE on a closed connection", unsub, Handed::kClosed,
       "0s unsubscribe a: connection lost before Unsubscribe completed"},
      {"UNSUBSCRIBE write failed", unsub, Handed::kFailed,
       "0s unsubscribe a: connection lost before Unsubscribe completed"},
      {"PUBLISH not taken in time", pub, Handed::kTimeout, "0s publish: publish was broken by timeout"},
      {"PUBLISH on a closed connection", pub, Handed::kClosed,
       "0s publish: connection lost before Publish completed"},
      {"PUBLISH write failed: the network's text", pub, Handed::kFailed, "0s publish: broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.up();
    c.request(h, c.outcome);
    // Just one line: without a finished write there is no "write" line, and the request fails once
    // and not again afterwards.
    EXPECT_EQ(h.take(), Lines{c.want});
  }
}

TEST(SessionRequests, IdentifiersCountUpWrapSkipThoseInUseAndRunOut) {
  Harness h;
  h.up();
  EXPECT_EQ(h.subscribe("a"), 1);
  EXPECT_EQ(h.unsubscribe({"b"}), 2);
  EXPECT_EQ(h.publish("publish"), 3);
  // Nothing is acknowledged, so every identifier from 1 to 65535 stays in use. ASSERT stops at the
  // first wrong one instead of reporting tens of thousands.
  for (int i = 4; i <= 65535; ++i) ASSERT_EQ(h.publish("publish"), i);
  h.take();
  // Every identifier is in use: none for any kind of request.
  h.subscribe("c");
  h.unsubscribe({"c"});
  h.publish("publish");
  EXPECT_EQ(h.take(), (Lines{"0s refused: no message IDs available", "0s refused: no message IDs available",
                             "0s refused: no message IDs available"}));
  // Answers free 2 and 7; the next ones are those, after the last issued (65535), wrapping past 0.
  h.receive(unsuback(2));
  h.receive(ack(pk::Type::kPuback, 7));
  EXPECT_EQ(h.publish("publish"), 2);
  EXPECT_EQ(h.publish("publish"), 7);
  // Both freed identifiers are taken again. 0 is not an identifier in MQTT, so request() can
  // return it for a refusal.
  EXPECT_EQ(h.publish("publish"), 0);
}

TEST(SessionRequests, PendingRequestsFailWhenTheConnectionEnds) {
  struct Case {
    const char* name;
    Steps end;
    Lines want;
  };
  const Case cases[] = {
      {"lost",
       [](Harness& h) { h.lost("EOF"); },
       {"0s close 1", "0s subscribe a: connection lost before Subscribe completed",
        "0s unsubscribe b: connection lost before Unsubscribe completed",
        "0s publish: connection lost before Publish completed", "0s lost: EOF"}},
      {"stopped by the application",
       [](Harness& h) { h.disconnect(); },
       {"0s write 1 DISCONNECT", "0s subscribe a: connection lost before Subscribe completed",
        "0s unsubscribe b: connection lost before Unsubscribe completed",
        "0s publish: connection lost before Publish completed", "0s stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.up();
    h.subscribe("a");
    h.unsubscribe({"b"});
    h.publish("publish");
    h.take();
    c.end(h);
    // The requests fail in the order in which they were made. After a loss they fail before the
    // loss itself is reported; after a stop the DISCONNECT is written first and the stop comes
    // last.
    EXPECT_EQ(h.take(), c.want);
  }
}

// How long a caller waits for the writer is the session's: each request until the write wait after the
// call; the DISCONNECT is given the stop's quiesce time.
TEST(SessionRequests, WritesWaitForTheWriterAsLongAsTheSessionSays) {
  mqtt::SessionSettings o = settings();
  o.write_wait = 7s;
  Harness h(o);
  h.up();
  h.advance(2s);
  h.subscribe("a");
  // The call at 2 s plus the wait of 7 s gives 9 s. The calls at 3 s and 4 s below get 10 s and 11
  // s, so the deadline is counted from each call and not from the connection's start.
  EXPECT_EQ(h.last_until(), kT0 + 9s);
  h.advance(1s);
  h.unsubscribe({"a"});
  EXPECT_EQ(h.last_until(), kT0 + 10s);
  h.advance(1s);
  h.publish("publish", Handed::kWritten, 2);
  EXPECT_EQ(h.last_until(), kT0 + 11s);
  h.disconnect(120ms);
  EXPECT_EQ(h.last_quiesce(), 120ms);
}

TEST(SessionRequests, AStopWhileConnectingFailsTheConnect) {
  for (bool opened : {false, true}) {
    SCOPED_TRACE(opened ? "CONNECT written" : "opening");
    Harness h;
    h.connect();
    if (opened) h.opened();
    h.take();
    h.disconnect();
    // A CONNACK that accepts comes too late to matter: the connect has already been answered, and
    // the session must not start again by itself.
    h.receive(connack(0));  // what the engine may still have read
    EXPECT_EQ(h.take(), (Lines{"0s connect: not Connected", "0s stop"}));
    EXPECT_EQ(h.state(), SessionState::kDisconnected);
  }
}

TEST(SessionRequests, MalformedControlPacketsEndTheConnection) {
  struct Case {
    const char* name;
    pk::Bytes bytes;
  };
  // A SUBACK code of 0 to 2 grants and one from 0x80 up refuses; 3 and 0x7f are neither, so they
  // end the connection instead of failing a request. A PUBREL has to carry the flags 0x02 in its
  // first byte, which makes 0x62, so 0x60 is malformed.
  const Case cases[] = {
      {"a second CONNACK", connack(0)},
      {"reserved type 0", {0x00, 0x00}},
      {"SUBACK without a code", {0x90, 0x02, 0x00, 0x01}},
      {"SUBACK with packet id 0", {0x90, 0x03, 0x00, 0x00, 0x00}},
      {"SUBACK with code 3", {0x90, 0x03, 0x00, 0x01, 0x03}},
      {"SUBACK with code 0x7f", {0x90, 0x03, 0x00, 0x01, 0x7f}},
      {"UNSUBACK with packet id 0", {0xb0, 0x02, 0x00, 0x00}},
      {"UNSUBACK of three bytes", {0xb0, 0x03, 0x00, 0x01, 0x00}},
      {"PUBACK of three bytes", {0x40, 0x03, 0x00, 0x01, 0x00}},
      {"PUBREL without its flags", {0x60, 0x02, 0x00, 0x01}},
      {"PINGRESP with a body", {0xd0, 0x01, 0x00}},
      {"a SUBSCRIBE, which only clients send", {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00}},
      {"a PINGREQ", {0xc0, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.up();
    h.receive(c.bytes);
    // Lost at 0 s, so the next attempt waits for its pause and no "open 2" follows in these lines.
    EXPECT_EQ(h.take(), (Lines{"0s close 1", "0s lost: malformed packet received"}));
  }
  Harness h;
  h.up();
  h.malformed();
  EXPECT_EQ(h.take(), (Lines{"0s close 1", "0s lost: malformed packet received"}));
}

// ---- resubscription ----

// Connected with `filters` subscribed and answered, lost after 10 s, reconnected at once: the lines of
// the reconnection dropped. The resubscriptions take the identifiers after those of `filters`.
void reconnect_with(Harness& h, const std::vector<std::string>& filters) {
  h.up();
  // subscribe() runs first and gives the identifier for its SUBACK. With n filters the originals
  // take 1 to n and the resubscriptions n + 1 to 2n; tests with three filters therefore answer 4,
  // 5 and 6.
  for (const auto& f : filters) h.receive(suback(h.subscribe(f)));
  h.advance(10s);
  h.lost("EOF");
  h.opened();
  h.receive(connack(0));
  // The clock is at 10 s and the session is on connection 2, with its resubscriptions written and
  // not yet answered.
  h.take();
}

TEST(SessionResubscribe, AsFirstSentInAttachmentOrderConnectedAtOnce) {
  Harness h;
  h.up();
  h.receive(suback(h.subscribe("mode")));
  h.receive(suback(h.subscribe("steering/+", 1)));
  h.receive(suback(h.subscribe("$share/g/pilot")));
  h.receive(suback(h.subscribe("mode", 2)));  // replaces the first: same place, new QoS
  h.receive(suback(h.subscribe("gone")));
  h.receive(unsuback(h.unsubscribe({"gone"})));
  h.advance(10s);
  h.lost("EOF");
  h.opened();
  // Six identifiers are used by now: five subscriptions and one unsubscription. The
  // resubscriptions start at 7.
  h.take();
  h.receive(connack(0));
  EXPECT_EQ(h.take(),
            (Lines{"10s start 2", "10s reconnected", "10s write 2 SUBSCRIBE 7 mode:2",
                   "10s write 2 SUBSCRIBE 8 steering/+:1", "10s write 2 SUBSCRIBE 9 $share/g/pilot:0"}));
  EXPECT_EQ(h.state(), SessionState::kConnected);
}

// The records are what the delivery runs and what is subscribed again: each filter with its key, in
// first-attach order, replaced in place; an UNSUBSCRIBE drops its filters once the writer took it (also
// when the write then failed), not when the wait for the writer timed out; a refused SUBSCRIBE records
// nothing. Each change publishes a new table: one published before stays whole for its reader.
TEST(SessionSubscriptions, RecordsKeepTheKeysUntilTheWriterTakesTheUnsubscribe) {
  Harness h;
  h.subscribe("early", 0, Handed::kWritten, 1);  // not connected: refused
  EXPECT_EQ(h.records(), Lines{});
  h.up();
  h.subscribe("mode", 0, Handed::kWritten, 2);
  h.subscribe("$share/g/steering/+", 1, Handed::kWritten, 3);
  h.subscribe("mode", 2, Handed::kWritten, 4);
  // The record is made before the outcome of the write is known, so the filter is kept for the
  // next connection although the request failed.
  h.subscribe("pilot", 0, Handed::kTimeout, 5);  // failed, but recorded first
  EXPECT_EQ(h.records(), (Lines{"mode:2#4", "$share/g/steering/+:1#3", "pilot:0#5"}));
  const auto before = h.published_records();

  h.unsubscribe({"pilot"}, Handed::kTimeout);
  EXPECT_EQ(h.records(), (Lines{"mode:2#4", "$share/g/steering/+:1#3", "pilot:0#5"}));
  // A failed write still counts as taken by the writer, so both records go. "steering/+" also
  // removes the shared subscription "$share/g/steering/+", whose filter without the share prefix
  // is the same.
  h.unsubscribe({"pilot", "steering/+"}, Handed::kFailed);
  EXPECT_EQ(h.records(), Lines{"mode:2#4"});

  // The table fetched before the unsubscriptions still has its three entries, so a reader holding
  // it is not affected by later changes.
  ASSERT_EQ(before->size(), 3u);
  EXPECT_EQ((*before)[1].match, "steering/+");
  EXPECT_EQ((*before)[2].key, 5u);
}

TEST(SessionResubscribe, EveryOrderOfAnswers) {
  const std::vector<std::string> filters = {"a", "b", "c"};
  // Has to start sorted: next_permutation goes on to the next larger order and stops after the
  // largest, so only from here does the loop see all 6.
  std::vector<int> order = {0, 1, 2};  // which resubscription is answered first, second, third
  do {
    std::string name = "answers in the order";
    for (int i : order) name += " " + filters[i];
    SCOPED_TRACE(name);
    // All granted: connected throughout; the connection counts as lasting 5 s after the last answer.
    for (auto lost_after : {4999ms, 5000ms}) {
      SCOPED_TRACE(lost_after.count());
      Harness h;
      reconnect_with(h, filters);
      for (int i : order) {
        h.advance(1s);
        // "a", "b" and "c" used identifiers 1 to 3, so their resubscriptions have 4 to 6, and 4 +
        // i is the one of filters[i].
        h.receive(suback(static_cast<std::uint16_t>(4 + i)));
        EXPECT_EQ(h.state(), SessionState::kConnected);
      }
      h.advance(lost_after);
      h.lost("EOF");
      h.advance(1s);
      // The answers arrive at 11, 12 and 13 s. Lost 5 s after the last, at 18 s, the next attempt
      // comes at once; lost a millisecond earlier, at 17.999 s, it waits 1 s and comes at 18.999
      // s.
      const std::string first = lost_after == 5000ms ? "18s open 3" : "18.999s open 3";
      EXPECT_EQ(only(h.take(), "open"), Lines{first});
    }
    // One refused, at each place in the order: that answer ends the connection as a failed attempt.
    for (std::size_t refused = 0; refused < 3; ++refused) {
      SCOPED_TRACE("refused: answer " + std::to_string(refused + 1));
      Harness h;
      reconnect_with(h, filters);
      for (std::size_t k = 0; k < 3; ++k) {
        h.advance(1s);
        // Connection 2 is named explicitly, because the refusal is followed 1 s later by the
        // opening of connection 3 and the remaining answers would otherwise go there. Arriving on
        // a connection already given up, they must leave no line.
        h.receive_on(2, suback(static_cast<std::uint16_t>(4 + order[k]), k == refused ? 0x80 : 0x00));
      }
      h.advance(10s);
      // The first answer comes at 11 s, so a refusal in place `refused` ends the attempt at 11 +
      // refused, and the next one opens 1 s later.
      const std::string t = std::to_string(11 + refused) + "s ";
      EXPECT_EQ(h.take(), (Lines{t + "resubscribe " + filters[order[refused]] +
                                     " failed: subscription refused by the broker",
                                 t + "close 2", t + "reconnect failed: subscription refused by the broker",
                                 std::to_string(12 + refused) + "s open 3"}));
    }
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(SessionResubscribe, UnansweredWithinTheConnectTimeoutEndsTheConnection) {
  Harness h;
  reconnect_with(h, {"a", "b", "c"});
  h.advance(1s);
  h.receive(suback(4));  // "b" and "c" stay unanswered
  // Up to 39.999 s, one millisecond before the 30 s that began with the resubscriptions at 10 s.
  // The SUBACK at 11 s does not prolong the wait for the other two.
  h.advance(28999ms);
  EXPECT_EQ(h.take(), Lines{});
  h.advance(2s);
  EXPECT_EQ(h.take(), (Lines{"40s resubscribe b failed: no SUBACK within the connect time-out",
                             "40s resubscribe c failed: no SUBACK within the connect time-out", "40s close 2",
                             "40s reconnect failed: no SUBACK within the connect time-out", "41s open 3"}));
}

TEST(SessionResubscribe, ALossWhileResubscribingReportsThoseStillUnanswered) {
  Harness h;
  reconnect_with(h, {"a", "b", "c"});
  h.advance(1s);
  // Identifier 5 is "b", so "a" (4) and "c" (6) are the ones still open when the connection is
  // lost.
  h.receive(suback(5));
  h.lost("EOF");
  // The connection never had all its subscriptions in place, so it counts as a failed attempt and
  // the next one waits 1 s.
  h.advance(1s);
  EXPECT_EQ(h.take(),
            (Lines{"11s close 2", "11s resubscribe a failed: connection lost before Subscribe completed",
                   "11s resubscribe c failed: connection lost before Subscribe completed", "11s lost: EOF",
                   "12s open 3"}));
}

TEST(SessionResubscribe, RequestsAndAStopWorkWhileTheAnswersAreAwaited) {
  Harness h;
  reconnect_with(h, {"a", "b"});
  // A publication is sent as soon as the CONNACK has been accepted; it does not wait for the
  // SUBACKs.
  EXPECT_EQ(Session::check_publish(settings(), h.state(), 0, 1, 1).verdict, Session::Verdict::kSend);
  // The two resubscriptions have identifiers 3 and 4, so the application's new requests continue
  // with 5 and 6.
  h.subscribe("d");
  h.unsubscribe({"a"});
  h.disconnect();
  // The resubscriptions cut short by the stop are not reported.
  EXPECT_EQ(h.take(),
            (Lines{"10s write 2 SUBSCRIBE 5 d:0", "10s write 2 UNSUBSCRIBE 6 a", "10s write 2 DISCONNECT",
                   "10s subscribe d: connection lost before Subscribe completed",
                   "10s unsubscribe a: connection lost before Unsubscribe completed", "10s stop"}));
}

TEST(SessionResubscribe, NothingIsReportedOnceTheApplicationStops) {
  struct Case {
    const char* name;
    Steps after_disconnect;  // what the engine may still report once the session has ended
  };
  const Case cases[] = {
      {"a refusal", [](Harness& h) { h.receive(suback(4, 0x80)); }},
      {"the time-out", [](Harness& h) { h.advance(30s); }},
      {"a loss", [](Harness& h) { h.lost("EOF"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    reconnect_with(h, {"a"});
    h.disconnect();
    c.after_disconnect(h);
    h.advance(1h);
    for (const auto& l : h.take()) {
      // The leading space ties each word to the start of the text after the time, so "connection
      // lost before ..." in a completion is not what this looks for in its first word.
      EXPECT_EQ(l.find(" lost"), std::string::npos) << l;
      EXPECT_EQ(l.find(" resubscribe"), std::string::npos) << l;
      EXPECT_EQ(l.find(" open"), std::string::npos) << l;
    }
    EXPECT_EQ(h.state(), SessionState::kDisconnected);
  }
}

TEST(SessionResubscribe, AFreshConnectDoesNotSubscribeAgain) {
  Harness h;
  h.up();
  h.receive(suback(h.subscribe("a")));
  h.disconnect();
  h.take();
  h.connect();
  h.opened();
  h.receive(connack(0));
  // No SUBSCRIBE follows the start: subscriptions are brought back after a loss, while a connect
  // after a disconnect begins with none.
  EXPECT_EQ(h.take(), (Lines{"0s open 2", "0s write 2 CONNECT MQTT/4", "0s start 2", "0s connect: ok"}));
}

// ---- the timer the engine keeps ----

TEST(SessionTimer, AsksForTheEarliestDeadlineAndNoMore) {
  Session s(settings());
  // Collects every Timer action and not only the last, so asking twice in one call would show up
  // as a second entry.
  auto timers = [](const mqtt::Actions& out) {
    std::vector<std::string> t;
    for (const auto& a : out) {
      if (auto* timer = std::get_if<mqtt::act::Timer>(&a))
        t.push_back(timer->at ? seconds(*timer->at) : "none");
    }
    return t;
  };
  mqtt::Actions out;
  // The session is driven directly here, without the harness, because the harness keeps only the
  // latest wake-up and would hide surplus requests. `out` is cleared between calls so that each
  // check sees one call's actions.
  s.connect(kT0, 0, {}, {}, out);
  EXPECT_EQ(timers(out), std::vector<std::string>{"31s"});  // the opening, past the transport's own bound
  out.clear();
  s.on_opened(kT0, 1, out);
  EXPECT_EQ(timers(out), std::vector<std::string>{"30s"});  // the CONNACK
  out.clear();
  const pk::Bytes ack = connack(0);
  pk::FixedHeader h;
  pk::read_fixed_header(ack, &h);
  // The CONNACK arrives at 1 s and its fixed header is 2 bytes long. Both the first keep-alive
  // check and the end of the 5 s fall on 1 + 5 = 6 s, and one wake-up serves both.
  s.on_packet(kT0 + 1s, 1, h, pk::View(ack).subspan(2), out);
  EXPECT_EQ(timers(out), std::vector<std::string>{"6s"});  // the keep-alive check; lasting at 6 s too
  out.clear();
  // The last traffic was at 1 s, so no PINGREQ is due before 31 s; only the next look, 5 s later,
  // is asked for.
  s.on_timer(kT0 + 6s, kT0 + 1s, kT0 + 1s, out);
  EXPECT_EQ(timers(out), std::vector<std::string>{"11s"});
  out.clear();
  // The engine's timer is used up when it fires, even if it fired too soon, so the session has to
  // ask for 11 s again or it would not be woken any more.
  s.on_timer(kT0 + 7s, kT0 + 1s, kT0 + 1s, out);  // early: nothing due, the same wake-up again
  EXPECT_EQ(timers(out), std::vector<std::string>{"11s"});
  out.clear();
  // The stop ends the engine's timer with everything else: no wake-up is asked for any more.
  s.disconnect(kT0 + 8s, 50ms, out);
  EXPECT_EQ(timers(out), std::vector<std::string>{});
  ASSERT_FALSE(out.empty());
  // The stop has to be the last action, as the engine carries out nothing after it.
  EXPECT_TRUE(std::holds_alternative<mqtt::act::Stop>(out.back()));
  out.clear();
  // A new session's engine knows no wake-up yet: it is asked for again.
  s.connect(kT0 + 9s, 0, {}, {}, out);
  out.clear();
  // The second connect opens connection 2, and its CONNACK is awaited from this time on: 9 + 30 =
  // 39 s.
  s.on_opened(kT0 + 9s, 2, out);
  EXPECT_EQ(timers(out), std::vector<std::string>{"39s"});
}

}  // namespace
