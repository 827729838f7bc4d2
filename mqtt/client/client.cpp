#include "mqtt/client/client.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>

#include "mqtt/client/delivery.hpp"
#include "mqtt/client/dispatcher.hpp"
#include "mqtt/client/io_side.hpp"
#include "mqtt/client/write_lane.hpp"
#include "mqtt/codec/packet.hpp"
#include "mqtt/session/session.hpp"
#include "mqtt/transport/broker_uri.hpp"
#include "mqtt/transport/error_text.hpp"

namespace mqtt {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using detail::DeliveryReader;
using detail::Dispatcher;
using detail::IoSide;
using detail::Mailbox;
using detail::WriteLane;

// The engine: carries out what the session core (mqtt/session/session.hpp) decides. Calls of the
// application come in on their own threads and drive the session under its lock; the io side (IoSide:
// the connections, the timer, the writer) runs the network on the io thread; the delivery thread is
// DeliveryReader's, which hands each packet back here and runs handlers through the Dispatcher; every
// write goes through the writer, from whichever thread writes.
struct Client::Impl final : DeliveryReader::Engine, IoSide::Engine {
  Impl(Client& self, Options options)
      : opts_(std::move(options)),
        core_(opts_.session),
        dispatch_(self, opts_.default_handler, table_version_, [this] {
          std::lock_guard lock(core_mu_);
          return table_;
        }) {}

  ~Impl() { disconnect(std::chrono::milliseconds(0), nullptr); }

  // ---- calls from any thread ----

  Token connect() {
    std::lock_guard life(life_mu_);
    auto uri = parse_broker_uri(opts_.transport.broker);
    if (!uri) return Token(rc::Error("no servers defined to connect to"));  // output text: keep as is
    auto token = std::make_shared<detail::TokenState>();
    const OpId op = add_op(token);
    Actions out;
    const std::uint64_t seq = decide(
        [&](Session& s, SessionTime now, Actions& o) { s.connect(now, op, uri->user, uri->password, o); },
        out);
    // The threads run from the first opening until the session ends (they stay after a failed connect).
    const bool opens = std::any_of(out.begin(), out.end(),
                                   [](const Action& a) { return std::holds_alternative<act::Open>(a); });
    if (opens && !io_.running()) start_threads(*uri);
    execute(out, seq);
    return Token(std::move(token));
  }

  Token subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
    auto token = std::make_shared<detail::TokenState>();
    const OpId op = add_op(token);
    drive([&](Session& s, SessionTime now, Actions& out) {
      // The handler is kept under a key of its own; the session's records name it.
      const SubscriptionKey key = ++last_key_;
      handlers_.emplace(key, std::move(handler));
      s.subscribe(now, filter, qos, key, op, out);
      const bool recorded = std::any_of(
          out.begin(), out.end(), [](const Action& a) { return std::holds_alternative<act::Records>(a); });
      if (!recorded) handlers_.erase(key);  // refused
    });
    return Token(std::move(token));
  }

  Token unsubscribe(const std::vector<std::string>& filters) {
    auto token = std::make_shared<detail::TokenState>();
    const OpId op = add_op(token);
    drive([&](Session& s, SessionTime now, Actions& out) { s.unsubscribe(now, filters, op, out); });
    return Token(std::move(token));
  }

  Token publish(std::string_view topic, std::uint8_t qos, bool retain, std::string_view payload) {
    packet::Publish p{topic, payload, qos, retain, false, 0};
    if (qos > 0) {
      auto token = std::make_shared<detail::TokenState>();
      const OpId op = add_op(token);
      drive([&](Session& s, SessionTime now, Actions& out) { s.publish(now, p, op, out); });
      return Token(std::move(token));
    }
    // QoS 0, judged without the session's lock in the state it published last.
    Session::PublishCheck check =
        core_.check_publish(state_.load(std::memory_order_acquire), qos, topic.size(), payload.size());
    switch (check.verdict) {
      case Session::Verdict::kDrop:
        return Token();
      case Session::Verdict::kRefuse:
        return Token(std::move(check.error));
      case Session::Verdict::kSend:
        break;
    }
    // A relay from a handler while more received packets wait in the read buffer: the payload stays
    // put until the delivery thread is through them, so it goes out with the next publications, in
    // one write, at the latest before the socket is read again.
    if (reader_.may_defer(payload) && lane_.defer_publish(p)) return Token();
    error_code ec;
    // A handler's relay must not hold the delivery thread on a connection that stopped taking bytes:
    // a steering record that cannot go out now is worth nothing later. It is dropped and counted,
    // while the stall time-out ends the connection.
    const bool relay = reader_.on_thread();
    auto written = relay ? lane_.relay(p, &ec) : lane_.publish(0, p, Clock::now() + check.wait, &ec);
    // Written or failed: no allocation either way.
    if (written == WriteLane::Result::kWritten || (relay && written == WriteLane::Result::kTimeout))
      return Token();
    return Token(Session::publish_error(written, error_text(ec)));
  }

  void disconnect(std::chrono::milliseconds quiesce, std::function<void()> network_done) {
    std::lock_guard life(life_mu_);
    drive([&](Session& s, SessionTime now, Actions& out) { s.disconnect(now, quiesce, out); }, &network_done);
    if (network_done) network_done();  // nothing was running, or a second call
  }

  bool is_connected() const { return state_.load() == SessionState::kConnected; }

  std::optional<Clock::time_point> busy_since() const { return reader_.busy_since(); }

  std::uint64_t dropped_publications() const { return lane_.dropped(); }

  // ---- operations: the session names them, the application holds their tokens ----

  OpId add_op(std::shared_ptr<detail::TokenState> token) {
    std::lock_guard lock(ops_mu_);
    const OpId op = ++last_op_;
    ops_.emplace(op, std::move(token));
    return op;
  }
  std::shared_ptr<detail::TokenState> take_op(OpId op) {
    std::lock_guard lock(ops_mu_);
    auto it = ops_.find(op);
    if (it == ops_.end()) return nullptr;
    auto token = std::move(it->second);
    ops_.erase(it);
    return token;
  }

  // ---- the session core ----

  bool on_io_thread() const { return io_.on_thread(); }

  // Runs one input of the session under its lock, with the time read there, and publishes what it
  // published (its state, its records) there too, so that those follow the order of the decisions;
  // returns the number that orders its actions' wake-up among those of other inputs.
  template <class Input>
  std::uint64_t decide(Input input, Actions& out) {
    std::lock_guard lock(core_mu_);
    input(core_, Clock::now(), out);
    for (const Action& a : out) {
      if (auto* st = std::get_if<act::State>(&a)) {
        state_.store(st->state, std::memory_order_release);
      } else if (auto* r = std::get_if<act::Records>(&a)) {
        set_records(*r->records);
      }
    }
    return ++decisions_;
  }

  // The dispatcher's table for the session's records, with the handlers kept under their keys; the
  // handlers of keys no longer recorded are let go. Under core_mu_.
  void set_records(const Subscriptions& records) {
    auto table = std::make_shared<Dispatcher::Table>();
    std::unordered_map<SubscriptionKey, MessageHandler> kept;
    for (const Subscription& r : records) {
      auto it = handlers_.find(r.key);
      MessageHandler h = it != handlers_.end() ? it->second : MessageHandler();
      table->push_back({r.match, h});
      kept.emplace(r.key, std::move(h));
    }
    handlers_ = std::move(kept);
    table_ = std::move(table);
    table_version_.fetch_add(1, std::memory_order_release);
  }

  // decide, then carries out what the session asked for.
  template <class Input>
  void drive(Input input, std::function<void()>* network_done = nullptr) {
    const bool on_io = on_io_thread();
    // The io thread reuses one buffer, so that its regular wake-ups (the keep-alive) allocate nothing.
    Actions local;
    Actions& out = on_io && !io_driving_ ? io_actions_ : local;
    const bool outer = &out == &io_actions_;
    if (outer) io_driving_ = true;
    const std::uint64_t seq = decide(input, out);
    execute(out, seq, network_done);
    if (outer) io_driving_ = false;
  }

  // Carries out the actions in their order: the network steps on the io thread (posted there from
  // another thread, in one post; dropped once the io thread is stopped), everything else on this
  // thread. Empties `out`.
  void execute(Actions& out, std::uint64_t seq, std::function<void()>* network_done = nullptr) {
    const bool on_io = on_io_thread();
    Actions later;
    for (Action& a : out) {
      if (IoSide::is_network_step(a)) {
        if (on_io)
          io_.carry_out(a, seq);
        else
          later.push_back(std::move(a));
        continue;
      }
      carry_out(a, network_done);
    }
    out.clear();
    if (later.empty()) return;
    io_.post([this, seq, later = std::move(later)]() mutable {
      for (Action& a : later) io_.carry_out(a, seq);
    });
  }

  // One action that is not a network step, on the calling thread.
  void carry_out(Action& action, std::function<void()>* network_done) {
    if (auto* a = std::get_if<act::Complete>(&action)) {
      if (auto token = take_op(a->op)) token->complete(std::move(a->error));
    } else if (auto* a = std::get_if<act::Report>(&action)) {
      if (opts_.on_connection_event) opts_.on_connection_event(a->event);
    } else if (auto* a = std::get_if<act::Deliver>(&action)) {
      const packet::Publish& p = a->message;
      dispatch_.deliver(Message{p.topic, p.payload, p.dup, p.qos, p.retain, p.packet_id});
    } else if (auto* a = std::get_if<act::Write>(&action)) {
      lane_.write_control(a->conn, a->bytes);
    } else if (auto* a = std::get_if<act::Backlog>(&action)) {
      const std::size_t backlog = lane_.control_backlog();
      const ConnId conn = a->conn;
      drive([&](Session& s, SessionTime now, Actions& out) { s.on_backlog(now, conn, backlog, out); });
    } else if (auto* a = std::get_if<act::Request>(&action)) {
      request(*a);
    } else if (auto* a = std::get_if<act::Publish>(&action)) {
      error_code ec;
      const auto written = lane_.publish(a->conn, a->publication, a->until, &ec);
      handed(a->publication.packet_id, written, ec);
    } else if (auto* a = std::get_if<act::Disconnect>(&action)) {
      lane_.write_final(a->conn, a->bytes, a->quiesce, a->quiesce);
    } else if (std::holds_alternative<act::Stop>(action)) {
      std::function<void()> none;
      teardown(network_done ? *network_done : none);
    }
    // act::State and act::Records were published when decided.
  }

  // A request written from the calling thread, waiting for the writer until the session's deadline.
  void request(const act::Request& a) {
    error_code ec;
    net::const_buffer b = net::buffer(a.bytes);
    const auto written = lane_.write(
        a.conn, std::span(&b, 1), a.until,
        [&] {
          // Under the writer's lock, which the session's lock never waits behind.
          Actions out;
          decide([&](Session& s, SessionTime now, Actions& o) { s.on_taken(now, a.packet_id, o); }, out);
        },
        &ec);
    handed(a.packet_id, written, ec);
  }
  void handed(std::uint16_t packet_id, WriteLane::Result written, const error_code& ec) {
    const std::string text = written == WriteLane::Result::kFailed ? error_text(ec) : std::string();
    drive([&](Session& s, SessionTime now, Actions& out) { s.handed(now, packet_id, written, text, out); });
  }

  // ---- threads ----

  void start_threads(const BrokerUri& uri) {
    // The process handles SIGINT and SIGTERM on a thread of its own; ours never take them.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    reader_.start();  // its mailbox empty before the io thread may hand it anything
    io_.start(uri);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // The session's act::Stop: stops the io thread, closes every connection's writer and interrupts its
  // reads; then the delivery thread (after its running handler); then drops the connections. Never on
  // one of the client's threads. `network_done`, when given, runs once the connections are closed,
  // before the delivery thread is waited for (its handler may never return), and is then emptied.
  void teardown(std::function<void()>& network_done) {
    if (!io_.running()) return;
    io_.stop();
    reader_.stop();
    if (network_done) std::exchange(network_done, nullptr)();
    reader_.join();
    io_.release();
  }

  // ---- what the delivery thread asks (DeliveryReader::Engine) ----

  // The delivery thread ends the connection `conn` (failed read, bad packet); the io thread does it.
  void on_read_failed(std::uint64_t conn, std::string why) override {
    io_.post_own([this, conn, why = std::move(why)] { lost(conn, why); });
  }
  void on_malformed(std::uint64_t conn) override {
    io_.post_own([this, conn] {
      drive([&](Session& s, SessionTime now, Actions& out) { s.on_malformed(now, conn, out); });
    });
  }

  // One complete packet, as the session framed it; false when reading stops.
  bool on_packet(std::uint64_t conn, const Session::Frame& f) override {
    if (f.kind == Session::Frame::Kind::kPublish) {  // QoS 0: to the handlers as it is
      const packet::Publish& p = f.publish;
      dispatch_.deliver(Message{p.topic, p.payload, p.dup, p.qos, p.retain, p.packet_id});
      return true;
    }
    // Acknowledgements, pings and QoS 1 and 2 deliveries are rare and belong to the session's
    // bookkeeping: decided here, where they lie; the network steps that follow go to the io thread.
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_packet(now, conn, f.header, f.body, out); });
    return io_.is_live(conn);
  }

  // Reading through the io thread, for streams that only it may read (TLS, websockets, local sockets).
  void read_through_io(std::uint64_t conn, std::uint64_t id, net::mutable_buffer space) override {
    io_.post_read_for_delivery(conn, id, space, reader_.mailbox());
  }
  void on_released(std::uint64_t conn) override {
    io_.post_own([this, conn] { io_.released(conn); });
  }

  // ---- what the network did (IoSide::Engine), on the io thread ----

  void opened(std::uint64_t conn) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_opened(now, conn, out); });
  }
  void open_failed(std::uint64_t conn, std::string_view text) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_open_failed(now, conn, text, out); });
  }
  void handshake_read(std::uint64_t conn, packet::View bytes) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_bytes(now, conn, bytes, out); });
  }
  void lost(std::uint64_t conn, std::string_view why) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_lost(now, conn, why, out); });
  }
  void woken() override {
    // Read before the session's lock: the writer's lock is never taken under it.
    const SessionTime last_in = reader_.last_in(), last_out = lane_.last_write();
    const std::optional<SessionTime> stuck = lane_.stuck_since();
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_timer(now, last_in, last_out, out, stuck); });
  }
  std::uint64_t hand_to_delivery(Mailbox::Handover h) override {
    reader_.arrived(Clock::now());  // the CONNACK counts as bytes arrived
    return reader_.mailbox().hand_over(std::move(h));
  }

  Options opts_;

  std::mutex life_mu_;  // connect, disconnect and destruction, one at a time

  // The session's decisions, under core_mu_ (taken last: nothing else is locked while it is held),
  // with what they publish: state_ mirrors the session's state for the calls that must not take the
  // lock (publish), table_ pairs its records with the handlers kept under their keys (handlers_), and
  // table_version_ counts the tables for the delivery thread.
  std::mutex core_mu_;
  Session core_;
  std::uint64_t decisions_ = 0;  // the inputs decided so far
  std::atomic<SessionState> state_{SessionState::kDisconnected};
  std::unordered_map<SubscriptionKey, MessageHandler> handlers_;
  SubscriptionKey last_key_ = 0;
  std::shared_ptr<const Dispatcher::Table> table_ = std::make_shared<Dispatcher::Table>();
  std::atomic<std::uint64_t> table_version_{0};

  Dispatcher dispatch_;

  // The tokens of the operations under way, by the names the session knows them by.
  std::mutex ops_mu_;
  std::unordered_map<OpId, std::shared_ptr<detail::TokenState>> ops_;
  OpId last_op_ = 0;

  // io thread only.
  Actions io_actions_;  // drive's buffer on the io thread
  bool io_driving_ = false;

  IoSide io_{*this};
  WriteLane& lane_ = io_.writer();
  DeliveryReader reader_{*this, lane_, io_.live()};
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

Client::~Client() = default;

Token Client::connect() { return impl_->connect(); }

Token Client::subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
  return impl_->subscribe(filter, qos, std::move(handler));
}

Token Client::unsubscribe(const std::vector<std::string>& filters) { return impl_->unsubscribe(filters); }

Token Client::publish(std::string_view topic, std::uint8_t qos, bool retain, std::string_view payload) {
  return impl_->publish(topic, qos, retain, payload);
}

void Client::disconnect(std::chrono::milliseconds quiesce) { impl_->disconnect(quiesce, nullptr); }

void Client::disconnect(std::chrono::milliseconds quiesce, std::function<void()> network_done) {
  impl_->disconnect(quiesce, std::move(network_done));
}

bool Client::is_connected() const { return impl_->is_connected(); }

std::optional<std::chrono::steady_clock::time_point> Client::busy_since() const {
  return impl_->busy_since();
}

std::uint64_t Client::dropped_publications() const { return impl_->dropped_publications(); }

}  // namespace mqtt
