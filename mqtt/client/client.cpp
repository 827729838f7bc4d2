#include "mqtt/client/client.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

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
        dispatch_(self, opts_.default_handler, subscriptions_version_, [this] {
          std::lock_guard lock(core_mu_);
          return core_.subscriptions();
        }) {}

  ~Impl() { teardown(); }

  // ---- calls from any thread ----

  Token connect() {
    std::lock_guard life(life_mu_);
    {
      std::lock_guard lock(core_mu_);
      if (auto e = core_.connect_refusal()) return Token(std::move(e));
    }
    teardown();  // threads left from a failed connect
    uri_ = parse_broker_uri(opts_.transport.broker);
    if (!uri_) return Token(rc::Error("no servers defined to connect to"));  // output text: keep as is
    // User information in the URI takes the place of the options' credentials.
    std::string user = uri_->user ? *uri_->user : opts_.session.username;
    std::string pass = uri_->user && uri_->password ? *uri_->password : opts_.session.password;
    // Empty means none; whether the password goes out is the session's rule.
    std::optional<std::string> username = user.empty() ? std::nullopt : std::optional(user);
    std::optional<std::string> password = pass.empty() ? std::nullopt : std::optional(pass);
    auto token = std::make_shared<detail::TokenState>();
    const OpId op = add_op(token);
    Actions out;
    rc::Error refused;
    const std::uint64_t seq =
        decide([&](Session& s, SessionTime now,
                   Actions& o) { refused = s.connect(now, std::move(username), std::move(password), op, o); },
               out);
    if (refused) {
      drop_op(op);
      return Token(std::move(refused));
    }
    start_threads();
    execute(out, seq);  // the opening, on the io thread
    return Token(std::move(token));
  }

  Token subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
    auto token = std::make_shared<detail::TokenState>();
    const OpId op = add_op(token);
    drive([&](Session& s, SessionTime now, Actions& out) {
      s.subscribe(now, filter, qos, std::move(handler), op, out);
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
    rc::Error e;
    switch (Session::check_publish(state_.load(std::memory_order_acquire), qos, topic.size(), payload.size(),
                                   &e)) {
      case Session::PublishVerdict::kDrop:
        return Token();
      case Session::PublishVerdict::kRefuse:
        return Token(std::move(e));
      case Session::PublishVerdict::kSend:
        break;
    }
    packet::Publish p{topic, payload, qos, retain, false, 0};
    // A relay from a handler while more received packets wait in the read buffer: the payload stays
    // put until the delivery thread is through them, so it goes out with the next publications, in
    // one write, at the latest before the socket is read again.
    if (qos == 0 && reader_.may_defer(payload) && lane_.defer_publish(p)) return Token();
    if (qos > 0) {
      auto token = std::make_shared<detail::TokenState>();
      const OpId op = add_op(token);
      drive([&](Session& s, SessionTime now, Actions& out) { s.publish(now, op, out); }, &p);
      return Token(std::move(token));
    }
    error_code ec;
    auto written = lane_.publish(p, opts_.session.write_wait, &ec);
    // Written or failed: no allocation either way.
    if (written == WriteLane::Result::kWritten) return Token();
    return Token(Session::write_error(Session::RequestKind::kPublish, written, error_text(ec)));
  }

  void disconnect(std::chrono::milliseconds quiesce, std::function<void()> network_done) {
    std::lock_guard life(life_mu_);
    Actions out;
    const std::uint64_t seq =
        decide([](Session& s, SessionTime now, Actions& o) { s.disconnect(now, o); }, out);
    for (const Action& a : out) {
      if (a.kind == Action::Kind::kDisconnect) lane_.write_final(a.bytes, quiesce, quiesce);
    }
    std::erase_if(out, [](const Action& a) { return a.kind == Action::Kind::kDisconnect; });
    execute(out, seq);
    teardown(network_done);
    if (network_done) network_done();  // nothing was running, or a second call
  }

  bool is_connected() const { return state_.load() == SessionState::kConnected; }

  std::optional<Clock::time_point> busy_since() const { return reader_.busy_since(); }

  // ---- operations: the session names them, the application holds their tokens ----

  OpId add_op(std::shared_ptr<detail::TokenState> token) {
    std::lock_guard lock(ops_mu_);
    const OpId op = ++last_op_;
    ops_.emplace(op, std::move(token));
    return op;
  }
  void drop_op(OpId op) { take_op(op); }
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

  // Runs one input of the session under its lock, with the time read there; returns the number that
  // orders its actions' wake-up among those of other inputs.
  template <class Input>
  std::uint64_t decide(Input input, Actions& out) {
    std::lock_guard lock(core_mu_);
    input(core_, Clock::now(), out);
    state_.store(core_.state(), std::memory_order_release);
    subscriptions_version_.store(core_.subscriptions_version(), std::memory_order_release);
    return ++decisions_;
  }

  // decide, then carries out what the session asked for; `publication` is the caller's PUBLISH of a
  // publication at QoS 1 or 2.
  template <class Input>
  void drive(Input input, const packet::Publish* publication = nullptr) {
    const bool on_io = on_io_thread();
    // The io thread reuses one buffer, so that its regular wake-ups (the keep-alive) allocate nothing.
    Actions local;
    Actions& out = on_io && !io_driving_ ? io_actions_ : local;
    const bool outer = &out == &io_actions_;
    if (outer) io_driving_ = true;
    const std::uint64_t seq = decide(input, out);
    execute(out, seq, publication);
    if (outer) io_driving_ = false;
  }

  // Tokens, events and requests at once, on this thread; the network steps and the timer on the io
  // thread, in their order (posted there from another thread; dropped once the io thread is stopped).
  // Empties `out`.
  void execute(Actions& out, std::uint64_t seq, const packet::Publish* publication = nullptr) {
    const bool on_io = on_io_thread();
    Actions later;
    for (Action& a : out) {
      switch (a.kind) {
        case Action::Kind::kComplete:
          if (auto token = take_op(a.op)) token->complete(std::move(a.error));
          break;
        case Action::Kind::kReport:
          report(a.event);
          break;
        case Action::Kind::kRequest:
          request(a, publication);
          break;
        case Action::Kind::kWrite:
          // A small packet on the connection being read goes behind the write under way from any
          // thread; the CONNECT of one being opened is the io thread's.
          if (io_.is_live(a.conn)) {
            lane_.write_control(a.bytes);
            break;
          }
          [[fallthrough]];
        default:
          if (on_io)
            io_.carry_out(a, seq);
          else
            later.push_back(std::move(a));
      }
    }
    out.clear();
    if (later.empty()) return;
    io_.post([this, seq, later = std::move(later)]() mutable {
      for (Action& a : later) io_.carry_out(a, seq);
    });
  }

  // A request written from the calling thread, waiting for the writer at most the write wait.
  void request(const Action& a, const packet::Publish* publication) {
    error_code ec;
    WriteLane::Result written;
    if (a.bytes.empty()) {
      packet::Publish p = *publication;
      p.packet_id = a.packet_id;
      written = lane_.publish(p, opts_.session.write_wait, &ec);
    } else {
      net::const_buffer b = net::buffer(a.bytes);
      written = lane_.write(
          std::span(&b, 1), opts_.session.write_wait,
          [&] {
            // Under the writer's lock, which the session's lock never waits behind.
            std::lock_guard lock(core_mu_);
            core_.on_taken(a.packet_id);
            subscriptions_version_.store(core_.subscriptions_version(), std::memory_order_release);
          },
          &ec);
    }
    const std::string text = written == WriteLane::Result::kFailed ? error_text(ec) : std::string();
    drive([&](Session& s, SessionTime now, Actions& out) { s.handed(now, a.packet_id, written, text, out); });
  }

  void report(const ConnectionEvent& event) {
    if (opts_.on_connection_event) opts_.on_connection_event(event);
  }

  // ---- threads ----

  void start_threads() {
    // The process handles SIGINT and SIGTERM on a thread of its own; ours never take them.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    reader_.start();  // its mailbox empty before the io thread may hand it anything
    io_.start(*uri_, opts_.session.connect_timeout);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Stops the io thread and the delivery thread (after its running handler) and drops the connection.
  // Never on one of the client's threads.
  void teardown() {
    std::function<void()> none;
    teardown(none);
  }
  // `network_done`, when given, runs once the connections are closed, before the delivery thread is
  // waited for (its handler may never return), and is then emptied.
  void teardown(std::function<void()>& network_done) {
    if (!io_.running()) return;
    io_.stop();
    drive([](Session& s, SessionTime now, Actions& out) { s.stopped(now, out); });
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
    if (f.kind == Session::Frame::Kind::kControl) {
      // Acknowledgements and pings are rare and belong to the session's bookkeeping: decided here,
      // where they lie; the network steps that follow go to the io thread.
      drive(
          [&](Session& s, SessionTime now, Actions& out) { s.on_packet(now, conn, f.header, f.body, out); });
      return io_.is_live(conn);
    }
    const packet::Publish& p = f.publish;
    Message msg{p.topic, p.payload, p.dup, p.qos, p.retain, p.packet_id};
    if (msg.qos == 0) {
      dispatch_.deliver(msg);
      return true;
    }
    // Which acknowledgement, and whether the handlers see it, is the session's; the handlers run first.
    Actions acks;
    bool hand_on = false;
    const std::uint64_t seq =
        decide([&](Session& s, SessionTime now,
                   Actions& out) { hand_on = s.on_publish(now, conn, msg.qos, msg.packet_id, out); },
               acks);
    if (hand_on) dispatch_.deliver(msg);
    if (!acks.empty()) {
      execute(acks, seq);
      const std::size_t backlog = lane_.control_backlog();
      drive([&](Session& s, SessionTime now, Actions& out) { s.on_backlog(now, conn, backlog, out); });
      return io_.is_live(conn);
    }
    return true;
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

  // The session's decisions, under core_mu_ (taken last: nothing else is locked while it is held).
  // state_ mirrors its state for the calls that must not take the lock (publish), and
  // subscriptions_version_ the version of its subscription records for the delivery thread.
  std::mutex core_mu_;
  Session core_;
  std::uint64_t decisions_ = 0;  // the inputs decided so far
  std::atomic<SessionState> state_{SessionState::kDisconnected};
  std::atomic<std::uint64_t> subscriptions_version_{0};
  std::optional<BrokerUri> uri_;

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

Client::~Client() { impl_->disconnect(std::chrono::milliseconds(0), nullptr); }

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

}  // namespace mqtt
