#include "mqtt/client/client.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>

#include <boost/asio/buffer.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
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

// The engine: carries out what the session core (mqtt/session/session.hpp) decides; its threads, what
// each owns and the locks are in mqtt/client/README.md. Calls of the application come in on their own
// threads and drive the session under its lock; the io side (IoSide: the connections, the timer, the
// writer) runs the network on the io thread; the delivery thread is DeliveryReader's, which hands each
// packet back here and runs handlers through the Dispatcher; every write goes through the writer, from
// whichever thread writes.
struct Client::Impl final : DeliveryReader::Engine, IoSide::Engine {
  Impl(Client& self, Options options)
      : opts_(std::move(options)),
        core_(opts_.session),
        dispatch_(self, opts_.default_handler, table_version_, [this] {
          rc::MutexLock lock(core_mu_);
          return table_;
        }) {}

  ~Impl() { disconnect(std::chrono::milliseconds(0), nullptr); }

  // ---- calls from any thread ----

  Token connect() RC_EXCLUDES(life_mu_, core_mu_) {
    rc::MutexLock life(life_mu_);
    auto uri = parse_broker_uri(opts_.transport.broker);
    if (!uri) return Token(rc::Error("no servers defined to connect to"));  // output text: keep as is
    // The threads run from the first connect until the session ends (they stay after a failed connect).
    if (!io_.running()) start_threads(*uri);
    auto token = std::make_shared<detail::TokenState>();
    const OpId op = add_op(token);
    drive([&](Session& s, SessionTime now, Actions& out) {
      s.connect(now, op, uri->user, uri->password, out);
    });
    return Token(std::move(token));
  }

  Token subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) RC_EXCLUDES(core_mu_) {
    auto token = std::make_shared<detail::TokenState>();
    const OpId op = add_op(token);
    drive([&](Session& s, SessionTime now, Actions& out) RC_REQUIRES(core_mu_) {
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

  Token unsubscribe(const std::vector<std::string>& filters) RC_EXCLUDES(core_mu_) {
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
    // QoS 0, judged without the session's lock, in the state it published last.
    Session::PublishCheck check = Session::check_publish(
        opts_.session, state_.load(std::memory_order_acquire), qos, topic.size(), payload.size());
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
    // one write, at the latest before the socket is read again, or when the io thread finds it waiting
    // (a later handler that runs long).
    if (reader_.may_defer(payload) && lane_.defer_publish(p)) {
      io_.watch_deferred();  // a handler that runs long behind it does not hold it back
      return Token();
    }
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

  void disconnect(std::chrono::milliseconds quiesce, std::function<void()> network_done)
      RC_EXCLUDES(life_mu_, core_mu_) {
    rc::MutexLock life(life_mu_);
    drive([&](Session& s, SessionTime now, Actions& out) { s.disconnect(now, quiesce, out); }, &network_done);
    if (network_done) network_done();  // nothing was running, or a second call
  }

  bool is_connected() const { return state_.load() == SessionState::kConnected; }

  std::optional<Clock::time_point> busy_since() const { return reader_.busy_since(); }

  std::uint64_t dropped_publications() const { return lane_.dropped(); }

  // ---- operations: the session names them, the application holds their tokens ----

  OpId add_op(std::shared_ptr<detail::TokenState> token) RC_EXCLUDES(ops_mu_) {
    rc::MutexLock lock(ops_mu_);
    const OpId op = ++last_op_;
    ops_.emplace(op, std::move(token));
    return op;
  }
  std::shared_ptr<detail::TokenState> take_op(OpId op) RC_EXCLUDES(ops_mu_) {
    rc::MutexLock lock(ops_mu_);
    auto it = ops_.find(op);
    if (it == ops_.end()) return nullptr;
    auto token = std::move(it->second);
    ops_.erase(it);
    return token;
  }

  // ---- the session core ----

  // Runs one input of the session and carries out its actions in order. The input runs under the
  // session's lock with the time read there, and what the session published (its state, its records) is
  // published there too, so that those follow the order of the decisions. The actions are then carried
  // out by this thread up to the first network step; from that one on they join the io thread's queue
  // under the same lock, so that the network steps of every decision run on the io thread in the order
  // of the decisions. The session puts deliveries, requests, the DISCONNECT and the stop before any
  // network step of their input, so those stay on the thread that needs them.
  // `out` is the caller's buffer, empty and left empty (the io thread's handlers reuse one, so that its
  // regular wake-ups allocate nothing).
  template <class Input>
  void drive(Input input, Actions& out, std::function<void()>* network_done = nullptr) RC_EXCLUDES(core_mu_) {
    bool post = false;
    {
      rc::MutexLock lock(core_mu_);
      input(core_, Clock::now(), out);
      for (const Action& a : out) {
        if (auto* st = std::get_if<act::State>(&a)) {
          state_.store(st->state, std::memory_order_release);
        } else if (auto* r = std::get_if<act::Records>(&a)) {
          set_records(*r->records);
        }
      }
      auto first =
          std::find_if(out.begin(), out.end(), [](const Action& a) { return IoSide::is_network_step(a); });
      if (first != out.end()) {
        steps_.insert(steps_.end(), std::make_move_iterator(first), std::make_move_iterator(out.end()));
        out.erase(first, out.end());
        post = !drain_posted_;
        drain_posted_ = true;
      }
    }
    if (post) io_.post_in(drain_slot_, [this] { drain(); });
    for (Action& a : out) carry_out(a, network_done);
    out.clear();
  }
  template <class Input>
  void drive(Input input, std::function<void()>* network_done = nullptr) RC_EXCLUDES(core_mu_) {
    Actions out;
    drive(input, out, network_done);
  }

  // The dispatcher's table for the session's records, with the handlers kept under their keys; the
  // handlers of keys no longer recorded are let go.
  void set_records(const Subscriptions& records) RC_REQUIRES(core_mu_) {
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

  // The io thread carries out its queue one action at a time, so that a decision made meanwhile (by
  // another thread, or by this one in a handler of the application) joins the queue behind what is
  // still in it.
  void drain() RC_EXCLUDES(core_mu_) {
    io_.on_io_thread();  // posted there
    for (;;) {
      Action a;
      {
        rc::MutexLock lock(core_mu_);
        if (steps_head_ == steps_.size()) {
          steps_.clear();  // keeps its room
          steps_head_ = 0;
          drain_posted_ = false;
          return;
        }
        a = std::move(steps_[steps_head_++]);
      }
      if (IoSide::is_network_step(a))
        io_.carry_out(a);
      else
        carry_out(a, nullptr);
    }
  }
  // Once the io thread is stopped, or before it starts: nothing is left for it.
  void drop_steps() RC_EXCLUDES(core_mu_) {
    rc::MutexLock lock(core_mu_);
    steps_.clear();
    steps_head_ = 0;
    drain_posted_ = false;
  }

  // One action that is not a network step.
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
          // Under the writer's lock, which the session's lock never waits behind; nothing but the
          // records' publication follows.
          drive([&](Session& s, SessionTime now, Actions& out) { s.on_taken(now, a.packet_id, out); });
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
    drop_steps();  // none left from before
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

  // The session's act::Stop: stops the io thread (what it had not carried out is dropped), closes
  // every connection's writer and interrupts its reads; then the delivery thread (after its running
  // handler); then drops the connections. Never on one of the client's threads. `network_done`, when
  // given, runs once the connections are closed, before the delivery thread is waited for (its handler
  // may never return), and is then emptied.
  void teardown(std::function<void()>& network_done) {
    if (!io_.running()) return;
    io_.stop();
    drop_steps();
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
      drive([&](Session& s, SessionTime now, Actions& out) { s.on_malformed(now, conn, out); }, io_buffer_);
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
    // bookkeeping: decided here, where they lie (the handlers run here); the network steps that follow
    // go to the io thread.
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_packet(now, conn, f.header, f.body, out); });
    return io_.is_live(conn);
  }

  // Reading through the io thread, for streams that only it may read (TLS, websockets, local sockets).
  void read_through_io(std::uint64_t conn, std::uint64_t id, net::mutable_buffer space) override {
    io_.post_read_for_delivery(conn, id, space, reader_.mailbox());
  }
  void on_released(std::uint64_t conn) override {
    io_.post_own([this, conn] {
      io_.on_io_thread();
      io_.released(conn);
    });
  }

  // ---- what the network did (IoSide::Engine), on the io thread ----

  void opened(std::uint64_t conn) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_opened(now, conn, out); }, io_buffer_);
  }
  void open_failed(std::uint64_t conn, std::string_view text) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_open_failed(now, conn, text, out); },
          io_buffer_);
  }
  void handshake_read(std::uint64_t conn, packet::View bytes) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_bytes(now, conn, bytes, out); }, io_buffer_);
  }
  void lost(std::uint64_t conn, std::string_view why) override {
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_lost(now, conn, why, out); }, io_buffer_);
  }
  void woken() override {
    // Read before the session's lock: the writer's lock is never taken under it.
    const SessionTime last_in = reader_.last_in(), last_out = lane_.last_write();
    const std::optional<SessionTime> stuck = lane_.stuck_since();
    drive([&](Session& s, SessionTime now, Actions& out) { s.on_timer(now, last_in, last_out, out, stuck); },
          io_buffer_);
  }
  std::uint64_t hand_to_delivery(Mailbox::Handover h) override {
    reader_.arrived(Clock::now());  // the CONNACK counts as bytes arrived
    return reader_.mailbox().hand_over(std::move(h));
  }

  const Options opts_;

  rc::Mutex life_mu_ RC_ACQUIRED_BEFORE(core_mu_);  // connect, disconnect and destruction, one at a time

  // The session's decisions, with what they publish: state_ mirrors the session's state for the calls
  // that must not take the lock (publish), table_ pairs its records with the handlers kept under their
  // keys (handlers_), and table_version_ counts the tables for the delivery thread; and the io
  // thread's queue of what is left of the decisions from their first network step on.
  rc::Mutex core_mu_;
  Session core_ RC_GUARDED_BY(core_mu_);
  std::atomic<SessionState> state_{SessionState::kDisconnected};
  std::unordered_map<SubscriptionKey, MessageHandler> handlers_ RC_GUARDED_BY(core_mu_);
  SubscriptionKey last_key_ RC_GUARDED_BY(core_mu_) = 0;
  std::shared_ptr<const Dispatcher::Table> table_ RC_GUARDED_BY(core_mu_) =
      std::make_shared<Dispatcher::Table>();
  std::atomic<std::uint64_t> table_version_{0};
  Actions steps_ RC_GUARDED_BY(core_mu_);
  std::size_t steps_head_ RC_GUARDED_BY(core_mu_) = 0;  // the next one to carry out
  bool drain_posted_ RC_GUARDED_BY(core_mu_) = false;   // a drain is on its way to the io thread
  detail::HandlerSlot drain_slot_;                      // its post, without allocating

  Dispatcher dispatch_;

  // The tokens of the operations under way, by the names the session knows them by.
  rc::Mutex ops_mu_;
  std::unordered_map<OpId, std::shared_ptr<detail::TokenState>> ops_ RC_GUARDED_BY(ops_mu_);
  OpId last_op_ RC_GUARDED_BY(ops_mu_) = 0;

  Actions io_buffer_;  // the io thread's handlers' buffer for drive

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
