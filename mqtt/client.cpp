#include "mqtt/client.hpp"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "mqtt/broker_uri.hpp"
#include "mqtt/packet.hpp"
#include "mqtt/topic.hpp"
#include "mqtt/transport.hpp"

namespace mqtt {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

enum class State { kDisconnected, kConnecting, kConnected, kReconnecting };

// Room for many small packets per read; one larger packet grows the buffer for as long as it needs.
constexpr std::size_t kReadBufferSize = 16 * 1024;
constexpr std::size_t kHandshakeBufferSize = 512;
// Acknowledgements and pings waiting behind a stuck write; a broker that makes more of them while it
// does not read ours is given up rather than buffered for.
constexpr std::size_t kMaxControlBacklog = 64 * 1024;

std::string network_error(std::string_view text) {
  std::string s = "network Error : ";
  s += text;
  return s;
}

// The network layer's text as a user reads it: "EOF", "connection reset by peer".
std::string io_text(const error_code& ec) {
  if (ec == net::error::eof) return "EOF";
  std::string s = ec.message();
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string connack_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "unacceptable protocol version";
    case 2:
      return "identifier rejected";
    case 3:
      return "server Unavailable";
    case 4:
      return "bad user name or password";
    case 5:
      return "not Authorized";
  }
  return "connection refused with return code " + std::to_string(code);
}

// Room for one posted handler at a time, so the hand-offs made for every message allocate nothing.
class HandlerSlot {
 public:
  void* allocate(std::size_t n) {
    bool expected = false;
    if (n <= sizeof(storage_) && in_use_.compare_exchange_strong(expected, true)) return storage_;
    return ::operator new(n);
  }
  void deallocate(void* p) {
    if (p == storage_)
      in_use_.store(false);
    else
      ::operator delete(p);
  }

 private:
  alignas(std::max_align_t) unsigned char storage_[512];
  std::atomic<bool> in_use_{false};
};

template <class T>
struct SlotAllocator {
  using value_type = T;
  explicit SlotAllocator(HandlerSlot* s) : slot(s) {}
  template <class U>
  SlotAllocator(const SlotAllocator<U>& other) : slot(other.slot) {}
  T* allocate(std::size_t n) { return static_cast<T*>(slot->allocate(sizeof(T) * n)); }
  void deallocate(T* p, std::size_t) { slot->deallocate(p); }
  template <class U>
  bool operator==(const SlotAllocator<U>& o) const {
    return slot == o.slot;
  }
  template <class U>
  bool operator!=(const SlotAllocator<U>& o) const {
    return slot != o.slot;
  }
  HandlerSlot* slot;
};

template <class F>
struct SlotHandler {
  using allocator_type = SlotAllocator<void>;
  allocator_type get_allocator() const noexcept { return allocator_type(slot); }
  void operator()() { f(); }
  HandlerSlot* slot;
  F f;
};

template <class F>
void post_in_slot(net::io_context& io, HandlerSlot& slot, F f) {
  net::post(io, SlotHandler<F>{&slot, std::move(f)});
}

// The only way onto the network connection. A caller takes the lane (waiting at most its take
// time-out while another write is under way), writes, and waits until its bytes are written, so a
// payload is never copied. The write goes out directly from the caller's thread when the stream allows
// it (no thread hand-off for a relayed publish); what the socket does not take at once is finished by
// the io thread. Small packets of the io thread (pings, acks) queue behind the current write and go
// first when it ends. A publication of received bytes may also be deferred (defer_publish) and go out
// with the next write; flush() writes what was deferred. Safe from any thread; open/close only on the
// io thread.
class WriteLane {
 public:
  enum class Result { kWritten, kTimeout, kClosed, kFailed };
  // Told about a failed write, with the connection it belongs to; runs on the writing thread, lane lock
  // held, so it may only hand the news on.
  using FailureHandler = std::function<void(std::uint64_t conn, const error_code& ec)>;

  explicit WriteLane(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}

  void open(net::io_context& io, Stream* stream, std::uint64_t conn) {
    std::lock_guard lock(mu_);
    io_ = &io;
    stream_ = stream;
    conn_ = conn;
    busy_ = false;
    waiter_ = nullptr;
    control_pending_.clear();
    drop_deferred();
    touch();
  }

  // Ends writing: waiters fail with kClosed and the write under way is let go. The caller closes the
  // stream right after on the io thread, in the same turn (or after the io thread stopped), so no byte
  // of a released caller is read again.
  void close() {
    std::lock_guard lock(mu_);
    stream_ = nullptr;
    if (waiter_) {
      waiter_->closed = true;
      waiter_->done = true;
    }
    busy_ = false;
    waiter_ = nullptr;
    control_pending_.clear();
    drop_deferred();
    cv_.notify_all();
  }

  // Hands `buffers` (at most four) over within `take_timeout` and waits until they are written.
  // `on_taken` runs once the lane is ours, before the bytes go out.
  template <class OnTaken>
  Result write(std::span<const net::const_buffer> buffers, Clock::duration take_timeout, OnTaken on_taken,
               error_code* ec) {
    return run(take_timeout, ec, [&] {
      for (const auto& b : buffers.first(std::min<std::size_t>(buffers.size(), 4))) bufs_[nbufs_++] = b;
      on_taken();
    });
  }

  // A PUBLISH: the head goes into the lane's reused buffer, the payload is written where it lies.
  Result publish(const packet::Publish& p, Clock::duration take_timeout, error_code* ec) {
    return run(take_timeout, ec, [&] {
      head_.clear();
      packet::encode_publish_head(p, head_);
      bufs_[nbufs_++] = net::buffer(head_);
      bufs_[nbufs_++] = net::buffer(p.payload.data(), p.payload.size());
    });
  }

  // A PUBLISH that need not go out before the call returns: its head is copied, its payload must stay
  // where it is until the next write of this lane or flush() has ended. Several of them go out in one
  // write. False (nothing done) when the lane is busy or full: the caller writes it with publish().
  bool defer_publish(const packet::Publish& p) {
    std::lock_guard lock(mu_);
    if (!stream_ || busy_ || nbufs_ + 2 > kMaxDeferredBuffers) return false;
    head_.clear();
    packet::encode_publish_head(p, head_);
    if (heads_used_ + head_.size() > deferred_heads_.size()) return false;
    std::memcpy(deferred_heads_.data() + heads_used_, head_.data(), head_.size());
    bufs_[nbufs_++] = net::buffer(deferred_heads_.data() + heads_used_, head_.size());
    bufs_[nbufs_++] = net::buffer(p.payload.data(), p.payload.size());
    heads_used_ += head_.size();
    return true;
  }

  // Writes what was deferred and waits until no write holds deferred bytes any more (written, failed
  // or let go), so that their payloads may be overwritten.
  void flush() {
    std::unique_lock lock(mu_);
    if (!busy_ && nbufs_ == 0) return;
    while (stream_ && busy_) cv_.wait(lock);
    if (!stream_ || nbufs_ == 0) return;
    busy_ = true;
    ++seq_;
    Waiter w;
    start(&w);
    cv_.wait(lock, [&] { return w.done; });
  }

  // DISCONNECT: taken within `take`, written within `done`; the bytes are copied, so the caller may go
  // on even when they are not written in time. True when written.
  bool write_final(packet::View bytes, Clock::duration take, Clock::duration done) {
    std::unique_lock lock(mu_);
    if (!acquire(lock, take)) return false;
    final_.assign(bytes.begin(), bytes.end());
    bufs_[nbufs_++] = net::buffer(final_);
    Waiter w;
    waiter_ = &w;
    start(&w);
    bool ok = cv_.wait_for(lock, done, [&] { return w.done; });
    if (!ok && waiter_ == &w) waiter_ = nullptr;
    return ok && !w.closed && !w.ec;
  }

  // A small packet behind the current write, copied; never blocks. Dropped when closed.
  void write_control(packet::View bytes) {
    std::lock_guard lock(mu_);
    if (!stream_) return;
    control_pending_.insert(control_pending_.end(), bytes.begin(), bytes.end());
    if (!busy_) start_control();
  }

  std::size_t control_backlog() {
    std::lock_guard lock(mu_);
    return control_pending_.size();
  }

  Clock::time_point last_write() const { return Clock::time_point(Clock::duration(last_write_.load())); }

 private:
  struct Waiter {
    bool done = false;
    bool closed = false;
    error_code ec;
  };

  template <class Fill>
  Result run(Clock::duration take_timeout, error_code* ec, Fill fill) {
    std::unique_lock lock(mu_);
    if (!acquire(lock, take_timeout)) return stream_ ? Result::kTimeout : Result::kClosed;
    fill();
    Waiter w;
    waiter_ = &w;
    start(&w);
    cv_.wait(lock, [&] { return w.done; });
    if (w.closed) return Result::kClosed;
    if (w.ec) {
      if (ec) *ec = w.ec;
      return Result::kFailed;
    }
    return Result::kWritten;
  }

  // Waits at most `timeout` until no write is under way; on success the lane is ours (busy_).
  bool acquire(std::unique_lock<std::mutex>& lock, Clock::duration timeout) {
    const auto deadline = stream_ && busy_ ? Clock::now() + timeout : Clock::time_point();
    while (stream_ && busy_) {
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && stream_ && busy_) return false;
    }
    if (!stream_) return false;
    busy_ = true;
    ++seq_;
    return true;
  }

  void touch() { last_write_.store(Clock::now().time_since_epoch().count()); }

  // Lock held, lane ours, bufs_ filled: the bytes go out now from this thread as far as the socket
  // takes them; the rest is the io thread's.
  void start(Waiter* w) {
    waiter_ = w;
    std::size_t total = 0;
    for (std::size_t i = 0; i < nbufs_; ++i) total += bufs_[i].size();
    error_code ec;
    auto n = stream_->write_now(std::span(bufs_.data(), nbufs_), ec);
    if (ec) return fail(ec);
    std::size_t written = n.value_or(0);
    if (n && written == total) return finish();
    consume(written);
    if (io_->get_executor().running_in_this_thread()) return write_rest(seq_);
    post_in_slot(*io_, rest_slot_, [this, seq = seq_] {
      std::lock_guard lock(mu_);
      if (busy_ && seq_ == seq && stream_) write_rest(seq);
    });
  }

  void consume(std::size_t n) {
    std::size_t i = 0;
    while (i < nbufs_ && n >= bufs_[i].size()) n -= bufs_[i++].size();
    std::size_t k = 0;
    for (; i < nbufs_; ++i, ++k) bufs_[k] = bufs_[i] + (k == 0 ? n : 0);
    nbufs_ = k;
  }

  // io thread, lock held.
  void write_rest(std::uint64_t seq) {
    stream_->async_write(std::span(bufs_.data(), nbufs_), [this, seq](const error_code& ec, std::size_t) {
      std::lock_guard lock(mu_);
      if (!busy_ || seq_ != seq) return;  // let go by close()
      if (ec) return fail(ec);
      finish();
    });
  }

  void finish() {
    touch();
    if (waiter_) waiter_->done = true;
    waiter_ = nullptr;
    busy_ = false;
    drop_deferred();  // they were part of this write
    if (!control_pending_.empty() && stream_) start_control();
    cv_.notify_all();
  }

  void fail(const error_code& ec) {
    if (waiter_) {
      waiter_->ec = ec;
      waiter_->done = true;
    }
    waiter_ = nullptr;
    busy_ = false;
    stream_ = nullptr;  // nobody writes on a failed connection; the io thread closes it
    control_pending_.clear();
    drop_deferred();
    cv_.notify_all();
    on_failure_(conn_, ec);
  }

  void start_control() {
    control_active_.swap(control_pending_);
    control_pending_.clear();
    busy_ = true;
    ++seq_;
    bufs_[nbufs_++] = net::buffer(control_active_);
    start(nullptr);
  }

  void drop_deferred() {
    nbufs_ = 0;
    heads_used_ = 0;
  }

  FailureHandler on_failure_;
  std::mutex mu_;
  std::condition_variable cv_;
  net::io_context* io_ = nullptr;
  Stream* stream_ = nullptr;  // null while closed
  std::uint64_t conn_ = 0;
  bool busy_ = false;
  std::uint64_t seq_ = 0;     // of the write under way
  Waiter* waiter_ = nullptr;  // its caller; null for control bytes
  // The write under way or, while none is, the deferred publications (two buffers each), which the
  // next write takes along in front of its own bytes.
  static constexpr std::size_t kMaxBuffers = 64;
  static constexpr std::size_t kMaxDeferredBuffers = kMaxBuffers - 4;
  std::array<net::const_buffer, kMaxBuffers> bufs_;
  std::size_t nbufs_ = 0;
  std::array<std::uint8_t, 2048> deferred_heads_;
  std::size_t heads_used_ = 0;
  packet::Bytes head_, final_, control_active_, control_pending_;
  std::atomic<Clock::rep> last_write_{0};
  HandlerSlot rest_slot_;
};

}  // namespace

struct Client::Impl {
  Impl(Client& self, Options options)
      : self_(self), opts_(std::move(options)), lane_([this](std::uint64_t conn, const error_code& ec) {
          // A write failed on some thread: the io thread ends that connection.
          net::post(*io_, [this, conn, ec] { lose(conn, rc::Error(io_text(ec))); });
        }) {}

  ~Impl() { teardown(); }

  // ---- calls from any thread ----

  Token connect() {
    std::lock_guard life(life_mu_);
    if (state_.load() != State::kDisconnected) return Token(rc::Error("already connected or connecting"));
    teardown();  // threads left from a failed connect
    uri_ = parse_broker_uri(opts_.broker);
    if (!uri_) return Token(rc::Error("no servers defined to connect to"));
    // User information in the URI takes the place of the options' credentials.
    std::string user = uri_->user ? *uri_->user : opts_.username;
    std::string pass = uri_->user && uri_->password ? *uri_->password : opts_.password;
    username_ = user.empty() ? std::nullopt : std::optional(user);
    password_ = username_ && !pass.empty() ? std::optional(pass) : std::nullopt;
    // CONNECT carries each of these with a 16-bit length; a cut one would be another identity.
    if (opts_.client_id.size() > packet::kMaxStringLength) {
      return Token(rc::Error("client identifier longer than 65535 bytes"));
    }
    if ((username_ && username_->size() > packet::kMaxStringLength) ||
        (password_ && password_->size() > packet::kMaxStringLength)) {
      return Token(rc::Error("user name or password longer than 65535 bytes"));
    }
    level_ = 4;
    connect_token_ = std::make_shared<detail::TokenState>();
    state_.store(State::kConnecting);
    start_threads();
    net::post(*io_, [this] { attempt(4, /*may_fall_back=*/true); });
    return Token(connect_token_);
  }

  Token subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
    if (auto e = state_error()) return Token(std::move(e));
    if (auto e = validate_filter(filter)) return Token(std::move(e));
    attach(filter, std::move(handler));
    auto token = std::make_shared<detail::TokenState>();
    auto id = add_pending(Pending{Pending::kSubscribe, token, std::string(filter)});
    if (!id) return Token(rc::Error("no message IDs available"));
    packet::Bytes bytes;
    packet::encode_subscribe(packet::Subscribe{*id, {{filter, qos}}}, bytes);
    net::const_buffer b = net::buffer(bytes);
    error_code ec;
    auto r = lane_.write(
        std::span(&b, 1), opts_.write_wait, [] {}, &ec);
    if (r != WriteLane::Result::kWritten) {
      remove_pending(*id);
      token->complete(r == WriteLane::Result::kTimeout
                          ? rc::Error("subscribe was broken by timeout")
                          : rc::Error("connection lost before Subscribe completed"));
    }
    return Token(token);
  }

  Token unsubscribe(const std::vector<std::string>& filters) {
    if (auto e = state_error()) return Token(std::move(e));
    if (filters.empty()) return Token();  // nothing to ask the broker
    for (const auto& f : filters) {
      if (f.size() > packet::kMaxStringLength)
        return Token(rc::Error("invalid Topic; longer than 65535 bytes"));
    }
    auto token = std::make_shared<detail::TokenState>();
    auto id = add_pending(Pending{Pending::kUnsubscribe, token, {}});
    if (!id) return Token(rc::Error("no message IDs available"));
    packet::Unsubscribe u{*id, {}};
    for (const auto& f : filters) u.filters.push_back(f);
    packet::Bytes bytes;
    packet::encode_unsubscribe(u, bytes);
    net::const_buffer b = net::buffer(bytes);
    error_code ec;
    auto r = lane_.write(
        std::span(&b, 1), opts_.write_wait, [&] { detach(filters); }, &ec);
    if (r != WriteLane::Result::kWritten) {
      remove_pending(*id);
      token->complete(r == WriteLane::Result::kTimeout
                          ? rc::Error("unsubscribe was broken by timeout")
                          : rc::Error("connection lost before Unsubscribe completed"));
    }
    return Token(token);
  }

  Token publish(std::string_view topic, std::uint8_t qos, bool retain, std::string_view payload) {
    State s = state_.load(std::memory_order_acquire);
    if (s == State::kReconnecting && qos == 0) return Token();  // dropped, as a QoS 0 message may be
    if (s != State::kConnected) return Token(rc::Error("not Connected"));
    if (qos > 2) return Token(rc::Error("invalid QoS"));
    // A cut topic would publish somewhere else; a packet cannot say a longer remaining length.
    if (topic.size() > packet::kMaxStringLength)
      return Token(rc::Error("invalid Topic; longer than 65535 bytes"));
    if (payload.size() > packet::kMaxRemainingLength - 4 - topic.size()) {
      return Token(rc::Error("message too large for one packet"));
    }
    packet::Publish p{topic, payload, qos, retain, false, 0};
    // A relay from a handler while more received packets wait in the read buffer: the payload stays
    // put until the delivery thread is through them, so it goes out with the next publications, in
    // one write, at the latest before the socket is read again.
    if (qos == 0 && std::this_thread::get_id() == delivery_id_.load(std::memory_order_relaxed) &&
        more_ready_ && in_read_buffer(payload) && lane_.defer_publish(p))
      return Token();
    std::shared_ptr<detail::TokenState> token;
    if (qos > 0) {
      token = std::make_shared<detail::TokenState>();
      auto id = add_pending(Pending{Pending::kPublish, token, {}});
      if (!id) return Token(rc::Error("no message IDs available"));
      p.packet_id = *id;
    }
    error_code ec;
    auto r = lane_.publish(p, opts_.write_wait, &ec);
    if (r == WriteLane::Result::kWritten && qos == 0) return Token();
    rc::Error e;
    if (r == WriteLane::Result::kTimeout) e = rc::Error("publish was broken by timeout");
    if (r == WriteLane::Result::kClosed) e = rc::Error("connection lost before Publish completed");
    if (r == WriteLane::Result::kFailed) e = rc::Error(io_text(ec));
    if (qos == 0) return Token(std::move(e));  // written or failed: no allocation either way
    if (e) {
      remove_pending(p.packet_id);
      token->complete(std::move(e));
    }
    return Token(token);
  }

  void disconnect(std::chrono::milliseconds quiesce) {
    std::lock_guard life(life_mu_);
    State prev = state_.exchange(State::kDisconnected);
    if (prev == State::kConnected) {
      packet::Bytes bytes;
      packet::encode_disconnect(bytes);
      lane_.write_final(bytes, quiesce, quiesce);
    }
    teardown();
  }

  bool is_connected() const { return state_.load() == State::kConnected; }

  // ---- state shared by callers and the io thread ----

  struct Pending {
    enum Kind { kSubscribe, kUnsubscribe, kPublish, kResubscribe } kind;
    std::shared_ptr<detail::TokenState> token;  // none for a resubscription
    std::string filter;                         // subscriptions
  };

  struct Attachment {
    std::string filter;      // as matched locally ($share/<group>/ and $queue/ removed)
    std::string subscribed;  // as sent in the SUBSCRIBE, for resubscription
    MessageHandler handler;
  };
  using Attachments = std::vector<Attachment>;

  rc::Error state_error() const {
    switch (state_.load()) {
      case State::kConnected:
        return {};
      case State::kReconnecting:
        return rc::Error("not currently connected and ResumeSubs not set");
      default:
        return rc::Error("not Connected");
    }
  }

  // The next free identifier after the last one issued, 1..65535.
  std::optional<std::uint16_t> add_pending(Pending p) {
    std::lock_guard lock(mu_);
    for (std::uint32_t k = 0; k < 65535; ++k) {
      std::uint16_t id = static_cast<std::uint16_t>(last_id_ % 65535 + 1);
      last_id_ = id;
      if (pending_.count(id)) continue;
      pending_.emplace(id, std::move(p));
      return id;
    }
    return std::nullopt;
  }

  std::optional<Pending> take_pending(std::uint16_t id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return std::nullopt;
    Pending p = std::move(it->second);
    pending_.erase(it);
    return p;
  }
  void remove_pending(std::uint16_t id) { take_pending(id); }

  void attach(std::string_view filter, MessageHandler handler) {
    std::string key(local_filter(filter));
    std::lock_guard lock(handlers_mu_);
    auto next = std::make_shared<Attachments>(*handlers_);
    auto it = std::find_if(next->begin(), next->end(), [&](const Attachment& a) { return a.filter == key; });
    if (it != next->end()) {
      it->handler = std::move(handler);  // keeps its place in the order
      it->subscribed = std::string(filter);
    } else {
      next->push_back(Attachment{std::move(key), std::string(filter), std::move(handler)});
    }
    handlers_ = std::move(next);
    handlers_gen_.fetch_add(1, std::memory_order_release);
  }

  void detach(const std::vector<std::string>& filters) {
    std::lock_guard lock(handlers_mu_);
    auto next = std::make_shared<Attachments>(*handlers_);
    for (const auto& f : filters) {
      std::string_view key = local_filter(f);
      std::erase_if(*next, [&](const Attachment& a) { return a.filter == key; });
    }
    handlers_ = std::move(next);
    handlers_gen_.fetch_add(1, std::memory_order_release);
  }

  std::shared_ptr<const Attachments> attachments() {
    std::lock_guard lock(handlers_mu_);
    return handlers_;
  }

  void report(ConnectionEvent::Kind kind, std::string filter, rc::Error error) {
    if (opts_.on_connection_event)
      opts_.on_connection_event(ConnectionEvent{kind, std::move(filter), std::move(error)});
  }

  // ---- threads ----

  void start_threads() {
    io_ = std::make_unique<net::io_context>(1);
    work_.emplace(net::make_work_guard(*io_));
    keepalive_timer_.emplace(*io_);
    pause_timer_.emplace(*io_);
    handshake_timer_.emplace(*io_);
    resub_timer_.emplace(*io_);
    if (hbuf_.size() < kHandshakeBufferSize) hbuf_.resize(kHandshakeBufferSize);
    hbeg_ = hend_ = 0;
    link_up_ = false;
    stream_direct_ = false;
    reader_conn_ = 0;
    live_conn_.store(0);
    handover_ready_ = false;
    dstop_ = false;
    read_done_ = false;
    // The process handles SIGINT and SIGTERM on a thread of its own; ours never take them.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    io_thread_ = std::thread([this] { io_->run(); });
    delivery_thread_ = std::thread([this] { delivery_loop(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Stops the io thread and the delivery thread (after its running handler) and drops the connection.
  // Never on one of the client's threads.
  void teardown() {
    if (!io_) return;
    io_->stop();
    io_thread_.join();
    // From here on the io thread's state is ours.
    lane_.close();
    live_conn_.store(0);
    // The delivery thread may be blocked reading a stream: end the connections under it, and close
    // the descriptors only once it has let go of them.
    if (stream_) stream_->interrupt();
    for (auto& r : retired_) r.stream->interrupt();
    link_up_ = false;
    fail_pending();
    if (connect_token_) connect_token_->complete(rc::Error("not Connected"));
    {
      std::lock_guard lock(dmu_);
      dstop_ = true;
    }
    dcv_.notify_all();
    delivery_thread_.join();
    delivery_id_.store(std::thread::id(), std::memory_order_relaxed);
    if (stream_) stream_->close();
    stream_.reset();
    for (auto& r : retired_) r.stream->close();
    retired_.clear();
    handover_ = Handover{};
    handover_ready_ = false;
    reader_conn_ = 0;
    keepalive_timer_.reset();
    pause_timer_.reset();
    handshake_timer_.reset();
    resub_timer_.reset();
    work_.reset();
    io_.reset();
  }

  // ---- delivery thread ----

  // A connection given to the delivery thread, which reads it until it is lost.
  struct Handover {
    std::uint64_t conn = 0;
    Stream* stream = nullptr;  // read directly when `direct`; otherwise the io thread reads for us
    bool direct = false;
    packet::Bytes leftover;  // what arrived behind the CONNACK
  };

  // The read buffer: one connection's bytes, several packets at a time, parsed where they lie.
  // Not zero-filled: only what a read writes is touched.
  struct ReadBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    // Keeps the first `keep` bytes.
    void resize(std::size_t n, std::size_t keep) {
      std::unique_ptr<std::uint8_t[]> next(new std::uint8_t[n]);
      if (keep) std::memcpy(next.get(), data.get(), keep);
      data = std::move(next);
      size = n;
    }
  };

  void delivery_loop() {
    delivery_id_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;) {
      Handover h;
      {
        std::unique_lock lock(dmu_);
        dcv_.wait(lock, [&] { return handover_ready_ || dstop_; });
        if (dstop_) return;
        h = std::move(handover_);
        handover_ready_ = false;
      }
      read_connection(h);
      more_ready_ = false;
      lane_.flush();  // nothing written may point into the read buffer when the next connection fills it
      // The io thread closes the stream once we are off it.
      net::post(*io_, [this, conn = h.conn] { on_released(conn); });
    }
  }

  // Reads and delivers until the connection is lost or another one has taken its place. Packets are
  // taken one at a time from the buffer; the socket is read again only when no complete packet is
  // left, so a slow handler stops the reading of the connection.
  void read_connection(Handover& h) {
    const std::size_t base = std::max(kReadBufferSize, h.leftover.size());
    if (rbuf_.size < base || rbuf_.size > 4 * kReadBufferSize) rbuf_.resize(base, 0);
    // memcpy from the null data() of an empty vector is undefined even for zero bytes.
    if (!h.leftover.empty()) std::memcpy(rbuf_.data.get(), h.leftover.data(), h.leftover.size());
    std::size_t beg = 0, end = h.leftover.size();
    for (;;) {
      std::size_t need = 0;
      for (;;) {
        if (live_conn_.load(std::memory_order_acquire) != h.conn) return;
        packet::View avail(rbuf_.data.get() + beg, end - beg);
        packet::FixedHeader hd;
        auto st = packet::read_fixed_header(avail, &hd);
        if (st == packet::HeaderStatus::kMalformed) return lost(h.conn, "malformed packet received");
        need = st == packet::HeaderStatus::kComplete ? hd.header_size + hd.remaining_length : 5;
        if (st != packet::HeaderStatus::kComplete || avail.size() < need) break;
        more_ready_ = complete_packet(avail.subspan(need));
        if (!on_packet(h.conn, hd, avail.subspan(hd.header_size, hd.remaining_length))) return;
        beg += need;
      }
      more_ready_ = false;
      lane_.flush();  // before the buffer is moved or read into
      if (beg == end) {
        beg = end = 0;
        if (rbuf_.size > 4 * kReadBufferSize)
          rbuf_.resize(kReadBufferSize, 0);  // give back what one large message needed
      }
      if (rbuf_.size - beg < need) {
        std::memmove(rbuf_.data.get(), rbuf_.data.get() + beg, end - beg);
        end -= beg;
        beg = 0;
      }
      if (rbuf_.size < need) rbuf_.resize(need, end);  // at most the protocol's largest packet
      net::mutable_buffer space(rbuf_.data.get() + end, rbuf_.size - end);
      error_code ec;
      std::size_t n = 0;
      if (h.direct) {
        n = h.stream->read_some(space, ec);
        if (ec) return lost(h.conn, io_text(ec));
      } else {
        n = read_through_io(h.conn, space, &ec);
        if (ec) return;  // the io thread has seen the failure and ended the connection
      }
      end += n;
      last_read_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  }

  static bool complete_packet(packet::View bytes) {
    packet::FixedHeader h;
    return packet::read_fixed_header(bytes, &h) == packet::HeaderStatus::kComplete &&
           bytes.size() >= h.header_size + h.remaining_length;
  }

  // Delivery thread only: whether `bytes` lie in the read buffer.
  bool in_read_buffer(std::string_view bytes) const {
    // As addresses: the bytes may belong to any object.
    auto p = reinterpret_cast<std::uintptr_t>(bytes.data());
    auto b = reinterpret_cast<std::uintptr_t>(rbuf_.data.get());
    return p >= b && p + bytes.size() <= b + rbuf_.size;
  }

  // The delivery thread ends the connection `conn` (failed read, bad packet); the io thread does it.
  void lost(std::uint64_t conn, std::string why) {
    net::post(*io_, [this, conn, why = std::move(why)] { lose(conn, rc::Error(why)); });
  }

  // One complete packet; false when reading stops.
  bool on_packet(std::uint64_t conn, const packet::FixedHeader& h, packet::View body) {
    if (h.type() != packet::Type::kPublish) {
      // Acknowledgements and pings are rare and belong to the io thread's bookkeeping.
      packet::Bytes bytes;
      bytes.reserve(h.header_size + body.size());
      bytes.push_back(h.first_byte);
      packet::append_remaining_length(bytes, h.remaining_length);
      bytes.insert(bytes.end(), body.begin(), body.end());
      net::post(*io_, [this, conn, bytes = std::move(bytes)] { on_control(conn, bytes); });
      return true;
    }
    auto p = packet::decode_publish(h, body);
    if (!p) {
      lost(conn, "malformed packet received");
      return false;
    }
    Message msg{p->topic, p->payload, p->dup, p->qos, p->retain, p->packet_id};
    deliver(msg);
    if (msg.qos > 0 && live_conn_.load(std::memory_order_acquire) == conn) {
      lane_.write_control(
          packet::ack_bytes({msg.qos == 1 ? packet::Type::kPuback : packet::Type::kPubrec, msg.packet_id}));
      if (lane_.control_backlog() > kMaxControlBacklog) {
        lost(conn, "acknowledgements not written");
        return false;
      }
    }
    return true;
  }

  // Reading through the io thread, for streams that only it may read (TLS, websockets, local sockets).
  std::size_t read_through_io(std::uint64_t conn, net::mutable_buffer space, error_code* ec) {
    std::uint64_t id;
    {
      std::lock_guard lock(dmu_);
      id = ++read_id_;
      read_done_ = false;
    }
    post_in_slot(*io_, read_slot_, [this, conn, id, space] { start_read(conn, id, space); });
    std::unique_lock lock(dmu_);
    dcv_.wait(lock, [&] { return read_done_ || dstop_; });
    if (!read_done_) {
      *ec = net::error::operation_aborted;
      return 0;
    }
    *ec = read_ec_;
    return read_n_;
  }

  void deliver(const Message& msg) {
    // The attachments change rarely, and a topic mostly repeats: match again only when either changed.
    std::uint64_t gen = handlers_gen_.load(std::memory_order_acquire);
    if (gen != delivery_gen_ || !delivery_handlers_) {
      delivery_handlers_ = attachments();
      delivery_gen_ = gen;
      matched_valid_ = false;
    }
    if (!matched_valid_ || msg.topic != matched_topic_) {
      matched_.clear();
      for (const auto& a : *delivery_handlers_)
        if (topic_matches(a.filter, msg.topic)) matched_.push_back(&a);
      matched_topic_.assign(msg.topic);
      matched_valid_ = true;
    }
    for (const Attachment* a : matched_) call(a->handler, msg);
    if (matched_.empty() && opts_.default_handler) call(opts_.default_handler, msg);
  }

  void call(const MessageHandler& h, const Message& msg) {
    if (!h) return;
    // A throwing handler must not take the delivery thread down with it; the client has nobody to tell.
    try {
      h(self_, msg);
    } catch (...) {
    }
  }

  // ---- io thread ----

  // One connection attempt: open, CONNECT at `level`, first packet. A refusal or a bad answer at 3.1.1
  // is tried once more at 3.1 on a new connection; a connection that cannot be opened is not.
  void attempt(std::uint8_t level, bool may_fall_back) {
    const std::uint64_t attempt = ++attempt_;
    OpenOptions oo;
    oo.connect_timeout = opts_.connect_timeout;
    open_stream(
        *io_, *uri_, oo, [this, attempt, level, may_fall_back](rc::Error e, std::unique_ptr<Stream> s) {
          if (attempt != attempt_) return;
          if (e) return attempt_failed(rc::Error(network_error(e.message())));
          stream_ = std::move(s);
          const std::uint64_t conn = ++conn_;
          hbeg_ = hend_ = 0;
          connect_bytes_.clear();
          packet::Connect c;
          c.level = level;
          c.clean_session = opts_.clean_session;
          c.keep_alive = static_cast<std::uint16_t>(std::min<std::int64_t>(
              std::chrono::duration_cast<std::chrono::seconds>(opts_.keep_alive).count(), 65535));
          c.client_id = opts_.client_id;
          if (username_) c.username = *username_;
          if (password_) c.password = *password_;
          packet::encode_connect(c, connect_bytes_);
          handshake_timed_out_ = false;
          // The broker's first answer is waited for no longer than the opening itself.
          handshake_timer_->expires_after(opts_.connect_timeout);
          handshake_timer_->async_wait([this, conn](const error_code& ec) {
            if (ec || conn != conn_ || link_up_ || !stream_) return;
            handshake_timed_out_ = true;
            stream_->close();
          });
          connect_buf_ = net::buffer(connect_bytes_);
          stream_->async_write(std::span(&connect_buf_, 1), [this, conn, level, may_fall_back](
                                                                const error_code& ec, std::size_t) {
            if (conn != conn_) return;
            if (ec)
              return handshake_failed(level, may_fall_back, rc::Error(network_error(handshake_io_text(ec))));
            read_connack(conn, level, may_fall_back);
          });
        });
  }

  std::string handshake_io_text(const error_code& ec) const {
    return handshake_timed_out_ ? "no answer to CONNECT within the connect time-out" : io_text(ec);
  }

  void read_connack(std::uint64_t conn, std::uint8_t level, bool may_fall_back) {
    packet::View avail(hbuf_.data() + hbeg_, hend_ - hbeg_);
    if (!avail.empty() && (avail[0] >> 4) != static_cast<std::uint8_t>(packet::Type::kConnack))
      return handshake_failed(level, may_fall_back,
                              rc::Error(network_error("non-CONNACK first packet received")));
    packet::FixedHeader h;
    auto st = packet::read_fixed_header(avail, &h);
    if (st == packet::HeaderStatus::kMalformed ||
        (st == packet::HeaderStatus::kComplete && h.header_size + h.remaining_length > hbuf_.size()))
      return handshake_failed(level, may_fall_back, rc::Error(network_error("malformed CONNACK received")));
    if (st == packet::HeaderStatus::kComplete && avail.size() >= h.header_size + h.remaining_length) {
      auto ack = packet::decode_connack(h, avail.subspan(h.header_size, h.remaining_length));
      if (!ack)
        return handshake_failed(level, may_fall_back, rc::Error(network_error("malformed CONNACK received")));
      if (ack->return_code != 0)
        return handshake_failed(level, may_fall_back, rc::Error(connack_text(ack->return_code)));
      hbeg_ += h.header_size + h.remaining_length;
      return connected(level);
    }
    stream_->async_read_some(net::buffer(hbuf_.data() + hend_, hbuf_.size() - hend_),
                             [this, conn, level, may_fall_back](const error_code& ec, std::size_t n) {
                               if (conn != conn_) return;
                               if (ec)
                                 return handshake_failed(level, may_fall_back,
                                                         rc::Error(network_error(handshake_io_text(ec))));
                               hend_ += n;
                               read_connack(conn, level, may_fall_back);
                             });
  }

  void handshake_failed(std::uint8_t level, bool may_fall_back, rc::Error e) {
    handshake_timer_->cancel();
    stream_->close();
    stream_.reset();
    ++conn_;
    if (may_fall_back && level == 4) return attempt(3, false);  // the broker may refuse 3.1.1
    attempt_failed(std::move(e));
  }

  void attempt_failed(rc::Error e) {
    State expected = State::kConnecting;
    if (state_.compare_exchange_strong(expected, State::kDisconnected)) {
      connect_token_->complete(std::move(e));
      return;
    }
    if (state_.load() != State::kReconnecting) return;
    pause_timer_->expires_after(next_pause_);
    next_pause_ = std::min<Clock::duration>(next_pause_ * 2, opts_.max_reconnect_interval);
    pause_timer_->async_wait([this](const error_code& ec) {
      if (ec || state_.load() != State::kReconnecting) return;
      attempt(level_, false);
    });
  }

  void connected(std::uint8_t level) {
    handshake_timer_->cancel();
    level_ = level;  // later connections stay at the level that worked
    link_up_ = true;
    stream_direct_ = stream_->take_direct();
    lane_.open(*io_, stream_.get(), conn_);
    ping_outstanding_ = false;
    last_read_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    schedule_keepalive();
    State expected = State::kConnecting;
    if (state_.compare_exchange_strong(expected, State::kConnected)) {
      connect_token_->complete();
    } else if (state_.load() == State::kReconnecting) {
      next_pause_ = opts_.first_reconnect_pause;
      report(ConnectionEvent::Kind::kReconnected, {}, {});
      resubscribe();
    }
    hand_over();
  }

  // From here on the delivery thread reads the connection.
  void hand_over() {
    live_conn_.store(conn_, std::memory_order_release);
    std::uint64_t abandoned = 0;
    {
      std::lock_guard lock(dmu_);
      if (handover_ready_) abandoned = handover_.conn;  // lost before the delivery thread took it
      handover_.conn = conn_;
      handover_.stream = stream_.get();
      handover_.direct = stream_direct_;
      handover_.leftover.assign(hbuf_.data() + hbeg_, hbuf_.data() + hend_);
      handover_ready_ = true;
    }
    dcv_.notify_one();
    if (abandoned) on_released(abandoned);
    reader_conn_ = conn_;
  }

  // The delivery thread no longer reads the connection `conn`.
  void on_released(std::uint64_t conn) {
    if (reader_conn_ == conn) reader_conn_ = 0;
    for (auto it = retired_.begin(); it != retired_.end(); ++it) {
      if (it->conn != conn) continue;
      it->stream->close();
      retired_.erase(it);
      return;
    }
  }

  // Drops the stream of the connection `conn`. One that the delivery thread may be reading is only
  // interrupted here and closed once the delivery thread has let go of it.
  void drop_stream(std::uint64_t conn) {
    if (stream_direct_ && reader_conn_ == conn) {
      stream_->interrupt();
      retired_.push_back(Retired{conn, std::move(stream_)});
    } else {
      stream_->close();
      stream_.reset();
    }
    stream_direct_ = false;
  }

  // A fallback read for the delivery thread (read_through_io).
  void start_read(std::uint64_t conn, std::uint64_t id, net::mutable_buffer space) {
    if (conn != conn_ || !link_up_ || !stream_) return read_finished(id, net::error::operation_aborted, 0);
    read_conn_ = conn;
    stream_->async_read_some(space, [this, id](const error_code& ec, std::size_t n) {
      if (ec) lose(read_conn_, rc::Error(io_text(ec)));
      read_finished(id, ec, n);
    });
  }

  void read_finished(std::uint64_t id, const error_code& ec, std::size_t n) {
    {
      std::lock_guard lock(dmu_);
      if (id != read_id_) return;
      read_done_ = true;
      read_ec_ = ec;
      read_n_ = n;
    }
    dcv_.notify_one();
  }

  // Every CONNECT starts a clean session, so the broker forgot our subscriptions: ask again for every
  // attached filter, in attachment order, before callers get the session back.
  void resubscribe() {
    resub_outstanding_ = 0;
    for (const auto& a : *attachments()) {
      auto id = add_pending(Pending{Pending::kResubscribe, nullptr, a.subscribed});
      if (!id) {
        report(ConnectionEvent::Kind::kResubscribeFailed, a.subscribed,
               rc::Error("no message IDs available"));
        continue;
      }
      scratch_.clear();
      packet::encode_subscribe(packet::Subscribe{*id, {{a.subscribed, 0}}}, scratch_);
      lane_.write_control(scratch_);
      ++resub_outstanding_;
    }
    if (resub_outstanding_ == 0) return hand_back();
    resub_timer_->expires_after(opts_.connect_timeout);
    resub_timer_->async_wait([this, conn = conn_](const error_code& ec) {
      if (ec || conn != conn_) return;
      std::vector<std::string> late;
      {
        std::lock_guard lock(mu_);
        std::erase_if(pending_, [&](const auto& kv) {
          if (kv.second.kind != Pending::kResubscribe) return false;
          late.push_back(kv.second.filter);
          return true;
        });
      }
      for (auto& f : late)
        report(ConnectionEvent::Kind::kResubscribeFailed, f,
               rc::Error("no SUBACK within the connect time-out"));
      resub_outstanding_ = 0;
      hand_back();
    });
  }

  void hand_back() {
    State expected = State::kReconnecting;
    state_.compare_exchange_strong(expected, State::kConnected);
  }

  void schedule_keepalive() {
    if (opts_.keep_alive.count() <= 0) return;
    Clock::duration interval = opts_.keep_alive > std::chrono::seconds(10)
                                   ? Clock::duration(std::chrono::seconds(5))
                                   : Clock::duration(opts_.keep_alive) / 2;
    keepalive_timer_->expires_after(interval);
    keepalive_timer_->async_wait([this, conn = conn_](const error_code& ec) {
      if (ec || conn != conn_ || !link_up_) return;
      check_keepalive();
      if (conn == conn_ && link_up_) schedule_keepalive();
    });
  }

  void check_keepalive() {
    auto now = Clock::now();
    if (ping_outstanding_) {
      if (now - ping_sent_ >= opts_.ping_timeout)
        lose(conn_, rc::Error("pingresp not received, disconnecting"));
      return;
    }
    auto last_read = Clock::time_point(Clock::duration(last_read_.load(std::memory_order_relaxed)));
    if (now - lane_.last_write() >= opts_.keep_alive || now - last_read >= opts_.keep_alive) {
      packet::Bytes ping;
      packet::encode_pingreq(ping);
      // Counted from now even when it waits behind a stuck write: a connection that cannot write is as
      // dead as one that does not answer.
      lane_.write_control(ping);
      ping_outstanding_ = true;
      ping_sent_ = now;
    }
  }

  // A packet other than PUBLISH, read by the delivery thread on the connection `conn`.
  void on_control(std::uint64_t conn, const packet::Bytes& bytes) {
    if (conn != conn_ || !link_up_) return;
    packet::FixedHeader h;
    if (packet::read_fixed_header(bytes, &h) != packet::HeaderStatus::kComplete) return;
    packet::View body = packet::View(bytes).subspan(h.header_size);
    using packet::Type;
    auto malformed = [&] { lose(conn_, rc::Error("malformed packet received")); };
    switch (h.type()) {
      case Type::kPuback:
      case Type::kPubcomp: {
        auto ack = packet::decode_ack(h, body);
        if (!ack) return malformed();
        if (auto p = take_pending(ack->packet_id)) {
          if (p->token) p->token->complete();
        }
        return;
      }
      case Type::kPubrec: {
        auto ack = packet::decode_ack(h, body);
        if (!ack) return malformed();
        lane_.write_control(packet::ack_bytes({Type::kPubrel, ack->packet_id}));
        return;
      }
      case Type::kPubrel: {
        auto ack = packet::decode_ack(h, body);
        if (!ack) return malformed();
        lane_.write_control(packet::ack_bytes({Type::kPubcomp, ack->packet_id}));
        return;
      }
      case Type::kSuback: {
        auto s = packet::decode_suback(h, body);
        if (!s) return malformed();
        return on_suback(*s);
      }
      case Type::kUnsuback: {
        auto u = packet::decode_unsuback(h, body);
        if (!u) return malformed();
        if (auto p = take_pending(u->packet_id)) {
          if (p->token) p->token->complete();
        }
        return;
      }
      case Type::kPingresp:
        if (!packet::decode_pingresp(h, body)) return malformed();
        ping_outstanding_ = false;
        return;
      default:
        return malformed();  // not a packet a broker sends after the CONNACK
    }
  }

  void on_suback(const packet::Suback& s) {
    auto p = take_pending(s.packet_id);
    if (!p) return;
    bool refused = std::find(s.return_codes.begin(), s.return_codes.end(), 0x80) != s.return_codes.end();
    if (p->kind == Pending::kSubscribe) {
      p->token->complete(refused ? rc::Error("subscription refused by the broker") : rc::Error());
    } else if (p->kind == Pending::kResubscribe) {
      if (refused)
        report(ConnectionEvent::Kind::kResubscribeFailed, p->filter,
               rc::Error("subscription refused by the broker"));
      if (--resub_outstanding_ == 0) {
        resub_timer_->cancel();
        hand_back();
      }
    } else if (p->token) {
      p->token->complete(rc::Error("unexpected SUBACK"));
    }
  }

  // The connection `conn` is lost (read or write failure, malformed packet, ping time-out).
  void lose(std::uint64_t conn, rc::Error why) {
    if (conn != conn_ || !link_up_) return;
    link_up_ = false;
    live_conn_.store(0, std::memory_order_release);
    ++conn_;
    lane_.close();
    drop_stream(conn);
    keepalive_timer_->cancel();
    resub_timer_->cancel();
    fail_pending();
    report(ConnectionEvent::Kind::kConnectionLost, {}, why);
    State expected = State::kConnected;
    if (!opts_.auto_reconnect) {
      state_.compare_exchange_strong(expected, State::kDisconnected);
      expected = State::kReconnecting;
      state_.compare_exchange_strong(expected, State::kDisconnected);
      return;
    }
    state_.compare_exchange_strong(expected, State::kReconnecting);
    if (state_.load() != State::kReconnecting) return;
    next_pause_ = opts_.first_reconnect_pause;
    attempt(level_, false);  // the first attempt goes at once
  }

  void fail_pending() {
    std::unordered_map<std::uint16_t, Pending> pending;
    {
      std::lock_guard lock(mu_);
      pending.swap(pending_);
    }
    for (auto& [id, p] : pending) {
      switch (p.kind) {
        case Pending::kSubscribe:
          p.token->complete(rc::Error("connection lost before Subscribe completed"));
          break;
        case Pending::kUnsubscribe:
          p.token->complete(rc::Error("connection lost before Unsubscribe completed"));
          break;
        case Pending::kPublish:
          p.token->complete(rc::Error("connection lost before Publish completed"));
          break;
        case Pending::kResubscribe:
          report(ConnectionEvent::Kind::kResubscribeFailed, p.filter,
                 rc::Error("connection lost before Subscribe completed"));
          break;
      }
    }
  }

  Client& self_;
  Options opts_;

  std::mutex life_mu_;  // connect, disconnect and destruction, one at a time
  std::atomic<State> state_{State::kDisconnected};
  std::optional<BrokerUri> uri_;
  std::optional<std::string> username_, password_;
  std::shared_ptr<detail::TokenState> connect_token_;

  // Packet identifiers in use and the operations waiting on an answer.
  std::mutex mu_;
  std::unordered_map<std::uint16_t, Pending> pending_;
  std::uint16_t last_id_ = 0;

  // Replaced whole on every change, so the delivery thread holds a snapshot while handlers run and a
  // handler may subscribe without a lock held.
  std::mutex handlers_mu_;
  std::shared_ptr<const Attachments> handlers_ = std::make_shared<Attachments>();
  std::atomic<std::uint64_t> handlers_gen_{1};  // counts the changes; the delivery thread's snapshot has one

  // Threads of one connect() until the next teardown.
  std::unique_ptr<net::io_context> io_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<net::steady_timer> keepalive_timer_, pause_timer_, handshake_timer_, resub_timer_;
  std::thread io_thread_, delivery_thread_;

  // io thread only.
  struct Retired {
    std::uint64_t conn;
    std::unique_ptr<Stream> stream;
  };
  std::unique_ptr<Stream> stream_;
  bool stream_direct_ = false;     // stream_ is read by the delivery thread itself
  std::vector<Retired> retired_;   // lost, interrupted, still possibly under the delivery thread
  std::uint64_t reader_conn_ = 0;  // handed to the delivery thread and not yet released
  std::uint64_t read_conn_ = 0;    // of the fallback read under way
  std::uint64_t conn_ = 0;         // changes with every network connection and every loss
  std::uint64_t attempt_ = 0;      // the connection attempt whose opening is awaited
  bool link_up_ = false;           // CONNACK accepted on stream_
  bool handshake_timed_out_ = false;
  std::uint8_t level_ = 4;
  Clock::duration next_pause_{};
  Clock::time_point ping_sent_{};
  bool ping_outstanding_ = false;
  int resub_outstanding_ = 0;
  packet::Bytes hbuf_;  // the handshake's reads: the CONNACK and whatever came with it
  std::size_t hbeg_ = 0, hend_ = 0;
  packet::Bytes connect_bytes_, scratch_;
  net::const_buffer connect_buf_;

  // Shared by the io thread and the delivery thread.
  std::atomic<std::uint64_t> live_conn_{0};  // the connection being read; 0 while there is none
  std::atomic<Clock::rep> last_read_{0};     // when bytes last arrived, for the keep-alive

  // What passes between the io thread and the delivery thread: a new connection, and the fallback
  // reads.
  std::mutex dmu_;
  std::condition_variable dcv_;
  bool dstop_ = false;
  bool handover_ready_ = false;
  Handover handover_;
  std::uint64_t read_id_ = 0;
  bool read_done_ = false;
  error_code read_ec_;
  std::size_t read_n_ = 0;
  HandlerSlot read_slot_;

  std::atomic<std::thread::id> delivery_id_{};

  // Delivery thread only.
  ReadBuffer rbuf_;
  bool more_ready_ = false;  // another complete packet follows the one being delivered
  std::shared_ptr<const Attachments> delivery_handlers_;
  std::uint64_t delivery_gen_ = 0;
  // The attachments of delivery_handlers_ that the last topic matched.
  std::string matched_topic_;
  std::vector<const Attachment*> matched_;
  bool matched_valid_ = false;

  WriteLane lane_;
};

Client::Client(Options options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {}

Client::~Client() { impl_->disconnect(std::chrono::milliseconds(0)); }

Token Client::connect() { return impl_->connect(); }

Token Client::subscribe(std::string_view filter, std::uint8_t qos, MessageHandler handler) {
  return impl_->subscribe(filter, qos, std::move(handler));
}

Token Client::unsubscribe(const std::vector<std::string>& filters) { return impl_->unsubscribe(filters); }

Token Client::publish(std::string_view topic, std::uint8_t qos, bool retain, std::string_view payload) {
  return impl_->publish(topic, qos, retain, payload);
}

void Client::disconnect(std::chrono::milliseconds quiesce) { impl_->disconnect(quiesce); }

bool Client::is_connected() const { return impl_->is_connected(); }

}  // namespace mqtt
