/*
 * Runs a small MQTT server on loopback: accept() starts a read() loop per connection, which cuts
 * the bytes into packets for handle(), and handle() records each one, picks a reply and sends it
 * through write(). One io thread owns the sockets. Test threads reach them through run_sync(),
 * which posts work there and waits, while the records, connection states and script sit behind one
 * mutex. Every change of the records bumps a version that wait_for() watches. The io thread must
 * be joined before the sockets are torn down.
 */
#include "tests/support/fake_broker.hpp"

#include <array>
#include <utility>  // before Asio: its 1.74 headers use std::exchange without it

#include <boost/asio.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace testsupport {

namespace net = boost::asio;
namespace pk = mqtt::packet;
using tcp = net::ip::tcp;

// A nullopt code is kept as such and resolved only when the packet is answered, because a SUBACK
// then needs the QoS values that were requested.
Reply Reply::answer(std::optional<std::uint8_t> code) {
  Reply r;
  r.code = code;
  return r;
}
Reply Reply::withhold() {
  Reply r;
  r.kind = Kind::kWithhold;
  return r;
}
Reply Reply::send_raw(std::vector<std::uint8_t> bytes) {
  Reply r;
  r.kind = Kind::kRaw;
  r.raw = std::move(bytes);
  return r;
}
Reply Reply::close() {
  Reply r;
  r.kind = Kind::kClose;
  return r;
}
// Works on a copy, so calls chain, as in answer(4).after(100ms), and the original reply keeps its
// own delay.
Reply Reply::after(std::chrono::milliseconds d) const {
  Reply r = *this;
  r.delay = d;
  return r;
}

namespace {

// Upper bound on how long a test thread blocks in run_sync() when the io thread does not report
// back.
constexpr auto kSyncDeadline = std::chrono::seconds(5);

using WriteDone = std::function<void(bool)>;

// One accepted connection; touched only on the io thread.
struct Conn {
  Conn(tcp::socket s, std::size_t i) : socket(std::move(s)), index(i) {}
  tcp::socket socket;
  // Position in both Impl::conns and Impl::states. Neither vector shrinks while the io thread
  // runs, so it stays valid after the connection closes.
  std::size_t index;
  bool open = true;
  std::array<std::uint8_t, 16384> buf{};
  pk::Bytes in;  // received bytes not yet framed into packets
  // Packets waiting to be sent, each with an optional callback. The front element is the one being
  // written and must stay in place until its write completes.
  std::deque<std::pair<pk::Bytes, WriteDone>> out;
  // True while an async_write is in flight; write() then only queues.
  bool writing = false;
};

}  // namespace

struct FakeBroker::Impl {
  net::io_context io;
  // Keeps io.run() from returning when nothing is pending, for example with the listener closed
  // and no connection open. Without it, later work posted by run_sync() would never run.
  net::executor_work_guard<net::io_context::executor_type> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::vector<std::shared_ptr<Conn>> conns;  // io thread only (and the destructor after the join)
  std::thread thread;

  // Records and script, shared with the test thread.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::uint64_t version = 0;  // bumped on every change of the records
  std::vector<ReceivedPacket> records;
  // A copy of each connection's state for the test threads, which must not read Conn itself.
  struct ConnState {
    bool open = true;
    bool closed_by_client = false;
  };
  std::vector<ConnState> states;
  // One-shot replies, consumed from the front; an empty queue falls back to `defaults`.
  std::map<On, std::deque<Reply>> queued;
  std::map<On, Reply> defaults;

  // The caller must hold `mu`, since wait_for() reads `version` under it.
  void changed() {
    ++version;
    cv.notify_all();
  }

  // Port 0 lets the system choose, and local_endpoint() then tells the real number. Called by the
  // constructor before the io thread exists, and later only on that thread.
  bool listen(std::uint16_t p) {
    boost::system::error_code ec;
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), p);
    acceptor.open(ep.protocol(), ec);
    // Lets start_accepting() bind the same port again while earlier connections on it still linger
    // in the TCP stack.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      // Leaves the acceptor closed after a failure, so that start_accepting() sees it as not open
      // and can try again.
      acceptor.close(ec);
      return false;
    }
    port = acceptor.local_endpoint().port();
    accept();
    return true;
  }

  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, tcp::socket s) {
      if (ec) {
        // An aborted accept means the listener was closed on purpose. It must not be renewed here,
        // even if the acceptor has been reopened by then, because listen() starts its own accept.
        if (ec != net::error::operation_aborted && acceptor.is_open()) accept();
        return;
      }
      // Sends small packets at once instead of letting the TCP stack hold them back to merge them.
      // The error is ignored, as the connection works without it.
      s.set_option(tcp::no_delay(true), ec);
      // The index is the size before the push, so the first connection gets 0, and `states` grows
      // in step below.
      auto c = std::make_shared<Conn>(std::move(s), conns.size());
      conns.push_back(c);
      {
        std::lock_guard lock(mu);
        states.push_back({});
        changed();
      }
      read(c);
      accept();
    });
  }

  // The handler holds the connection's shared_ptr, which keeps the socket and `buf` alive while
  // the read is pending. One read is outstanding at a time, and the next starts only after the
  // received bytes are processed.
  void read(const std::shared_ptr<Conn>& c) {
    c->socket.async_read_some(net::buffer(c->buf), [this, c](boost::system::error_code ec, std::size_t n) {
      if (ec) {
        // End of stream and errors both count as the client's doing. If the broker closed first,
        // the cancelled read also lands here, but close() then returns early and the first verdict
        // stands.
        close(c, /*by_client=*/true);
        return;
      }
      c->in.insert(c->in.end(), c->buf.begin(), c->buf.begin() + n);
      std::size_t used = 0;
      // One read may hold several packets or part of one. With a 2-byte PINGREQ followed by 5
      // bytes of a 10-byte packet, `used` ends at 2 and the 5 bytes wait in `in` for the next
      // read. handle() may close the connection, which ends the loop and leaves any later packets
      // unrecorded.
      while (c->open) {
        const pk::View rest = pk::View(c->in).subspan(used);
        pk::FixedHeader h;
        const auto status = pk::read_fixed_header(rest, &h);
        if (status == pk::HeaderStatus::kIncomplete) break;
        if (status == pk::HeaderStatus::kMalformed) {
          // Without a usable length the packet's end is unknown, so the record takes all the bytes
          // not yet consumed.
          ReceivedPacket rec = new_record(*c, h.type(), rest);
          rec.type = static_cast<pk::Type>(rest[0] >> 4);
          rec.malformed = true;
          add_record(std::move(rec));
          close(c, false);
          break;
        }
        if (rest.size() < h.header_size + h.remaining_length) break;
        handle(c, h, rest.first(h.header_size + h.remaining_length));
        used += h.header_size + h.remaining_length;
      }
      // Erased only after the loop, because the views given to handle() point into `in`.
      c->in.erase(c->in.begin(), c->in.begin() + static_cast<std::ptrdiff_t>(used));
      if (c->open) read(c);
    });
  }

  ReceivedPacket new_record(const Conn& c, pk::Type type, pk::View raw) {
    ReceivedPacket rec;
    rec.connection = c.index;
    rec.type = type;
    rec.raw.assign(raw.begin(), raw.end());
    rec.received_at = std::chrono::steady_clock::now();
    return rec;
  }

  void add_record(ReceivedPacket rec) {
    std::lock_guard lock(mu);
    records.push_back(std::move(rec));
    changed();
  }

  // Takes the next queued reply or copies the default, which is never used up. With answer(4)
  // queued and a default of answer(0), the first CONNECT is refused and the second accepted.
  Reply next_reply(On on) {
    std::lock_guard lock(mu);
    auto& q = queued[on];
    if (q.empty()) return defaults[on];
    Reply r = std::move(q.front());
    q.pop_front();
    return r;
  }

  // Decodes and records the packet before anything is sent, so a client that has its answer can
  // count on the record being there. `packet` points into the connection's input buffer and is
  // valid only during this call; whatever outlives it is copied.
  void handle(const std::shared_ptr<Conn>& c, const pk::FixedHeader& h, pk::View packet) {
    const pk::View body = packet.subspan(h.header_size);
    ReceivedPacket rec = new_record(*c, h.type(), packet);
    // Stays empty for packets whose answer is not scripted, such as PUBLISH and the
    // acknowledgements.
    std::optional<On> on;  // the kind of scripted answer this packet gets
    pk::Bytes answer;
    bool close_after_answer = false;
    bool ok = true;
    switch (h.type()) {
      case pk::Type::kConnect: {
        auto p = pk::decode_connect(h, body);
        ok = p.has_value();
        if (!ok) break;
        ConnectFields f;
        f.protocol_name = p->protocol_name;
        f.level = p->level;
        f.flags = p->flags;
        f.keep_alive = p->keep_alive;
        f.client_id = p->client_id;
        // Turns the optional views into owned strings and keeps an absent field distinct from an
        // empty one.
        auto copy = [](const std::optional<std::string_view>& v) {
          return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        };
        f.will_topic = copy(p->will_topic);
        f.will_message = copy(p->will_message);
        f.username = copy(p->username);
        f.password = copy(p->password);
        rec.connect = std::move(f);
        on = On::kConnect;
        break;
      }
      case pk::Type::kSubscribe: {
        auto p = pk::decode_subscribe(h, body);
        ok = p.has_value();
        if (!ok) break;
        rec.packet_id = p->packet_id;
        for (auto [filter, qos] : p->filters) {
          rec.filters.emplace_back(filter);
          rec.requested_qos.push_back(qos);
        }
        on = On::kSubscribe;
        break;
      }
      case pk::Type::kUnsubscribe: {
        auto p = pk::decode_unsubscribe(h, body);
        ok = p.has_value();
        if (!ok) break;
        rec.packet_id = p->packet_id;
        for (auto filter : p->filters) rec.filters.emplace_back(filter);
        on = On::kUnsubscribe;
        break;
      }
      case pk::Type::kPingreq:
        ok = h.flags() == 0 && body.empty();
        if (ok) on = On::kPing;
        break;
      case pk::Type::kPublish: {
        auto p = pk::decode_publish(h, body);
        ok = p.has_value();
        if (!ok) break;
        rec.topic = std::string(p->topic);
        rec.payload = std::string(p->payload);
        rec.qos = p->qos;
        rec.retain = p->retain;
        rec.dup = p->dup;
        rec.packet_id = p->packet_id;
        // QoS 0 leaves `answer` empty, so nothing is sent back.
        if (p->qos == 1) pk::encode_ack({pk::Type::kPuback, p->packet_id}, answer);
        if (p->qos == 2) pk::encode_ack({pk::Type::kPubrec, p->packet_id}, answer);
        break;
      }
      case pk::Type::kPuback:
      case pk::Type::kPubrec:
      case pk::Type::kPubrel:
      case pk::Type::kPubcomp: {
        auto ack = pk::decode_ack(h, body);
        ok = ack.has_value();
        if (!ok) break;
        rec.packet_id = ack->packet_id;
        // Moves a QoS 2 exchange on by one step without keeping any state. For a PUBLISH sent by
        // the broker, the client's PUBREC gets PUBREL and its PUBCOMP is only recorded; for one
        // sent by the client, its PUBREL gets PUBCOMP.
        if (ack->type == pk::Type::kPubrec) pk::encode_ack({pk::Type::kPubrel, ack->packet_id}, answer);
        if (ack->type == pk::Type::kPubrel) pk::encode_ack({pk::Type::kPubcomp, ack->packet_id}, answer);
        break;
      }
      case pk::Type::kDisconnect:
        // Recorded before the close, so a test that sees the connection closed by the client also
        // finds the DISCONNECT.
        add_record(std::move(rec));
        close(c, /*by_client=*/true);
        return;
      default:  // packets only a broker sends, or reserved types: recorded, not answered
        break;
    }
    rec.malformed = !ok;
    // Copied out because `rec` is moved into the records while the answer still needs both values.
    const std::uint16_t packet_id = rec.packet_id;
    const std::vector<std::uint8_t> requested_qos = rec.requested_qos;
    add_record(std::move(rec));
    if (!ok) {
      close(c, false);
      return;
    }
    if (!answer.empty()) write(c, std::move(answer));
    if (!on) return;

    // The script is consulted when the packet arrives, so replies are used up in arrival order
    // even if some are delayed.
    const Reply reply = next_reply(*on);
    if (reply.kind == Reply::Kind::kAnswer) {
      switch (*on) {
        case On::kConnect: {
          const std::uint8_t code = reply.code.value_or(0);
          pk::encode_connack({.session_present = false, .return_code = code}, answer);
          close_after_answer = code != 0;
          break;
        }
        case On::kSubscribe: {
          pk::Suback ack{.packet_id = packet_id};
          // One code per filter, in order. Requested QoS 0 and 2 are granted as 0 and 2 with no
          // scripted code, while a scripted 0x80 gives 0x80 for both.
          for (auto qos : requested_qos) ack.return_codes.push_back(reply.code.value_or(qos));
          pk::encode_suback(ack, answer);
          break;
        }
        case On::kUnsubscribe:
          pk::encode_unsuback({.packet_id = packet_id}, answer);
          break;
        case On::kPing:
          pk::encode_pingresp(answer);
          break;
      }
    }
    // Owns everything it needs, since it may run long after handle() has returned. If the
    // connection has closed by then, write() and close() do nothing to it.
    auto act = [this, c, reply, answer = std::move(answer), close_after_answer]() mutable {
      switch (reply.kind) {
        case Reply::Kind::kAnswer:
          // A refused CONNECT is closed from the completion callback, because closing right after
          // queuing could cut off the CONNACK.
          write(c, std::move(answer), [this, c, close_after_answer](bool) {
            if (close_after_answer) close(c, false);
          });
          break;
        case Reply::Kind::kWithhold:
          break;
        case Reply::Kind::kRaw:
          write(c, reply.raw);
          break;
        case Reply::Kind::kClose:
          close(c, false);
          break;
      }
    };
    if (reply.delay.count() > 0) {
      auto timer = std::make_shared<net::steady_timer>(io, reply.delay);
      // The handler holds the timer, whose destruction would cancel the wait. Reading goes on
      // meanwhile, so a PINGREQ can be answered before an earlier SUBSCRIBE with a delayed reply.
      timer->async_wait([timer, act = std::move(act)](boost::system::error_code ec) mutable {
        if (!ec) act();
      });
    } else {
      act();
    }
  }

  // `done`, if given, is called once: with true after the bytes are written, with false if the
  // connection is or becomes closed first.
  void write(const std::shared_ptr<Conn>& c, pk::Bytes bytes, WriteDone done = {}) {
    if (!c->open) {
      if (done) done(false);
      return;
    }
    c->out.emplace_back(std::move(bytes), std::move(done));
    if (!c->writing) write_next(c);
  }

  // Sends one queue element at a time, as overlapping async_write calls on a socket could mix
  // their bytes. Appending to a deque does not move its elements, so the buffer being sent stays
  // valid while write() adds more.
  void write_next(const std::shared_ptr<Conn>& c) {
    if (c->out.empty()) {
      c->writing = false;
      return;
    }
    c->writing = true;
    net::async_write(c->socket, net::buffer(c->out.front().first),
                     [this, c](boost::system::error_code ec, std::size_t) {
                       // Moved out before the pop destroys the element, and called after it, since
                       // the callback may close the connection.
                       WriteDone done = std::move(c->out.front().second);
                       c->out.pop_front();
                       if (ec) close(c, /*by_client=*/true);
                       if (done) done(!ec);
                       if (!c->open) {
                         // Reports failure for everything still queued, so that a test thread
                         // waiting in run_sync() does not sit out its deadline.
                         for (auto& [bytes, d] : c->out) {
                           if (d) d(false);
                         }
                         c->out.clear();
                         c->writing = false;
                         return;
                       }
                       write_next(c);
                     });
  }

  // Only the first call has an effect, and it decides `by_client`. Closing the socket also cancels
  // its pending read and write, whose handlers then find `open` false.
  void close(const std::shared_ptr<Conn>& c, bool by_client) {
    if (!c->open) return;
    c->open = false;
    boost::system::error_code ec;
    c->socket.shutdown(tcp::socket::shutdown_both, ec);
    c->socket.close(ec);
    std::lock_guard lock(mu);
    states[c->index] = {false, by_client};
    changed();
  }

  std::shared_ptr<Conn> newest_open() const {
    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
      if ((*it)->open) return *it;
    }
    return nullptr;
  }

  // Runs `f` on the io thread and waits (bounded) for the result it reports through `done`.
  bool run_sync(std::function<void(WriteDone)> f) {
    auto result = std::make_shared<std::promise<bool>>();
    auto fut = result->get_future();
    net::post(io, [f = std::move(f), result] { f([result](bool ok) { result->set_value(ok); }); });
    if (fut.wait_for(kSyncDeadline) != std::future_status::ready) return false;
    return fut.get();
  }
};

FakeBroker::FakeBroker() : impl_(std::make_unique<Impl>()) {
  impl_->defaults[On::kConnect] = Reply::answer(0);
  impl_->defaults[On::kSubscribe] = Reply::answer();
  impl_->defaults[On::kUnsubscribe] = Reply::answer();
  impl_->defaults[On::kPing] = Reply::answer();
  // Runs before the thread starts, so the listener and the first accept are set up without a race.
  if (!impl_->listen(0)) throw std::runtime_error("fake broker: cannot listen on 127.0.0.1");
  // Not changed afterwards, so port() and uri() can read it without a lock.
  port_ = impl_->port;
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeBroker::~FakeBroker() {
  impl_->work.reset();
  // Makes run() return without waiting for pending reads, writes or timers.
  impl_->io.stop();
  impl_->thread.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  for (auto& c : impl_->conns) {
    c->socket.close(ec);
    c->out.clear();  // completion callbacks there may hold the connection itself
  }
  impl_->conns.clear();
}

std::string FakeBroker::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void FakeBroker::queue_replies(On on, std::vector<Reply> replies) {
  std::lock_guard lock(impl_->mu);
  auto& q = impl_->queued[on];
  for (auto& r : replies) q.push_back(std::move(r));
}

void FakeBroker::set_default_reply(On on, Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[on] = std::move(reply);
}

bool FakeBroker::publish(std::string_view topic, std::string_view payload, std::uint8_t qos, bool retain,
                         std::uint16_t packet_id) {
  // Encoded on the calling thread, so the topic and payload views need to live only for this call.
  pk::Bytes bytes;
  pk::encode_publish(
      {.topic = topic, .payload = payload, .qos = qos, .retain = retain, .packet_id = packet_id}, bytes);
  return send_raw(std::move(bytes));
}

bool FakeBroker::send_raw(std::vector<std::uint8_t> bytes) {
  return impl_->run_sync([this, bytes = std::move(bytes)](WriteDone done) mutable {
    // Chosen inside the posted work because `conns` belongs to the io thread.
    auto c = impl_->newest_open();
    if (!c) return done(false);
    impl_->write(c, std::move(bytes), std::move(done));
  });
}

bool FakeBroker::drop_connection() {
  return impl_->run_sync([this](WriteDone done) {
    auto c = impl_->newest_open();
    if (!c) return done(false);
    impl_->close(c, false);
    done(true);
  });
}

void FakeBroker::stop_accepting() {
  impl_->run_sync([this](WriteDone done) {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    done(true);
  });
}

bool FakeBroker::start_accepting() {
  return impl_->run_sync([this](WriteDone done) {
    // An open listener counts as success; listening twice would start a second accept loop.
    if (impl_->acceptor.is_open()) return done(true);
    done(impl_->listen(port_));
  });
}

std::size_t FakeBroker::accepted_connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->states.size();
}

bool FakeBroker::connection_open(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  // An index not accepted yet gives false, so "not open" may also mean "not there yet".
  return index < impl_->states.size() && impl_->states[index].open;
}

bool FakeBroker::closed_by_client(std::size_t index) const {
  std::lock_guard lock(impl_->mu);
  return index < impl_->states.size() && impl_->states[index].closed_by_client;
}

std::vector<ReceivedPacket> FakeBroker::packets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->records;
}

std::vector<ReceivedPacket> FakeBroker::packets(mqtt::packet::Type type) const {
  std::lock_guard lock(impl_->mu);
  std::vector<ReceivedPacket> out;
  for (const auto& r : impl_->records) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

std::size_t FakeBroker::count(mqtt::packet::Type type) const {
  std::lock_guard lock(impl_->mu);
  std::size_t n = 0;
  for (const auto& r : impl_->records) n += r.type == type ? 1 : 0;
  return n;
}

bool FakeBroker::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    // Noted before the predicate runs without the lock: a change made meanwhile leaves `version`
    // different from `seen`, and the wait below returns at once.
    const std::uint64_t seen = impl_->version;
    // The accessors a predicate may call lock `mu` themselves, and it is not recursive.
    lock.unlock();
    const bool ok = pred();
    lock.lock();
    if (ok) return true;
    const auto now = std::chrono::steady_clock::now();
    // Tested after the predicate, which is therefore tried at least once even with a zero timeout.
    if (now >= deadline) return false;
    // The 10 ms cap covers predicates that depend on something other than the records, for which
    // no notification comes.
    impl_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)),
                         [&] { return impl_->version != seen; });
  }
}

bool FakeBroker::wait_for_packets(mqtt::packet::Type type, std::size_t n,
                                  std::chrono::milliseconds timeout) const {
  return wait_for([&] { return count(type) >= n; }, timeout);
}

bool FakeBroker::wait_for_connections(std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for([&] { return accepted_connections() >= n; }, timeout);
}

}  // namespace testsupport
