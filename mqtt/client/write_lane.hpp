// mqtt/client/write_lane.hpp: the only way onto the client's network connection. A caller takes the lane
// (waiting until its deadline at the latest while another write is under way), writes, and waits until
// its bytes are written or, when the connection did not take them at once and they are few (at most
// kMaxCopied), copied for the io thread to finish: a payload is copied only then, and no caller waits
// for a connection that may have stopped reading. The write goes out directly from the caller's thread
// when the stream allows it (no thread hand-off for a relayed publish). Small packets of the io thread
// (pings, acks) queue behind the current write and go first when it ends. A publication of received
// bytes may also be deferred (defer_publish) and go out with the next write; flush() writes what was
// deferred, and so does the io thread when it finds them waiting too long. A handler's relay (relay())
// waits for the lane only briefly: one that a connection not taking bytes would hold is dropped and
// counted. Each write names the connection it is meant for (0: whichever carries the session); the lane
// writes only on the one it is open on.
// Safe from any thread; open and close only on the io thread. Internal to the client.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "mqtt/client/handler_slot.hpp"
#include "mqtt/codec/packet.hpp"
#include "mqtt/session/session.hpp"
#include "mqtt/transport/transport.hpp"

namespace mqtt::detail {

class WriteLane {
 public:
  using Clock = std::chrono::steady_clock;
  using error_code = boost::system::error_code;
  // What became of a write: the session's own outcome of a request's write, so that it is named once.
  using Result = Session::Handed;
  // Told about a failed write, with the connection it belongs to; runs on the writing thread, lane lock
  // held, so it may only hand the news on.
  using FailureHandler = std::function<void(std::uint64_t conn, const error_code& ec)>;

  // Told when a caller begins (true) and ends (false) a wait for the connection, for the lane or for its
  // bytes; runs on the caller's thread, lane lock held, so it may only note it.
  using WaitObserver = std::function<void(bool waiting)>;

  // A write's rest up to this size is copied when the connection does not take it at once.
  static constexpr std::size_t kMaxCopied = 64 * 1024;
  // How long a relay waits for the lane while the write under way waits for the connection.
  static constexpr std::chrono::milliseconds kRelayPatience{100};

  explicit WriteLane(FailureHandler on_failure) : on_failure_(std::move(on_failure)) {}

  // Before the lane is first opened.
  void observe_waits(WaitObserver observer) { on_wait_ = std::move(observer); }

  // Starts writing on `stream`, the connection `conn`.
  void open(boost::asio::io_context& io, Stream* stream, std::uint64_t conn) RC_EXCLUDES(mu_);

  // Ends writing: waiters fail with kClosed and the write under way is let go. The caller closes the
  // stream right after on the io thread, in the same turn (or after the io thread stopped), so no byte
  // of a released caller is read again.
  void close() RC_EXCLUDES(mu_);

  // Hands `buffers` (at most four) over for `conn` by `until` and waits until they are written (or
  // copied). `on_taken` runs once the lane is ours, before the bytes go out, with the lane's lock held.
  template <class OnTaken>
  Result write(std::uint64_t conn, std::span<const boost::asio::const_buffer> buffers,
               Clock::time_point until, OnTaken on_taken, error_code* ec) RC_EXCLUDES(mu_) {
    return run(conn, until, false, ec, [&]() RC_REQUIRES(mu_) {
      for (const auto& b : buffers.first(std::min<std::size_t>(buffers.size(), 4))) bufs_[nbufs_++] = b;
      on_taken();
    });
  }

  // A PUBLISH: the head goes into the lane's reused buffer, the payload is written where it lies.
  Result publish(std::uint64_t conn, const packet::Publish& p, Clock::time_point until, error_code* ec)
      RC_EXCLUDES(mu_);

  // A QoS 0 PUBLISH of a handler, which a stalled connection must not hold: it waits for the lane only
  // until the write under way has waited kRelayPatience for the connection; after that it is dropped,
  // counted, and kTimeout returned. A large one (a rest over kMaxCopied) still waits for its bytes.
  Result relay(const packet::Publish& p, error_code* ec) RC_EXCLUDES(mu_);
  // The relays dropped so far. Any thread; lock-free.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // A PUBLISH that need not go out before the call returns: its head is copied, its payload must stay
  // where it is until the next write of this lane or flush() has ended. Several of them go out in one
  // write. False (nothing done) when the lane is busy or full: the caller writes it with publish().
  bool defer_publish(const packet::Publish& p) RC_EXCLUDES(mu_);

  // io thread: writes the deferred publications when they are the batch that the call before saw
  // already, so that a handler that runs long does not hold back the ones deferred before it. True
  // while publications are deferred, or were since the call before: the caller looks again later.
  bool write_stale_deferred() RC_EXCLUDES(mu_);
  // What write_stale_deferred would return, without writing or counting the look.
  bool deferred_pending() RC_EXCLUDES(mu_);

  // Writes what was deferred and waits until no write holds deferred bytes any more (written, copied,
  // failed or let go), so that their payloads may be overwritten.
  void flush() RC_EXCLUDES(mu_);

  // DISCONNECT for `conn`: taken within `take`, written within `done`; the bytes are copied, so the
  // caller may go on even when they are not written in time. True when written.
  bool write_final(std::uint64_t conn, packet::View bytes, Clock::duration take, Clock::duration done)
      RC_EXCLUDES(mu_);

  // A small packet for `conn` behind the current write, copied; never blocks. Dropped when the lane is
  // closed or open on another connection.
  void write_control(std::uint64_t conn, packet::View bytes) RC_EXCLUDES(mu_);

  // The bytes of small packets waiting behind the current write.
  std::size_t control_backlog() RC_EXCLUDES(mu_);

  // Since when the write under way has been waiting for the connection to take its bytes; none while
  // nothing waits (a write that the socket took at once never counts).
  std::optional<Clock::time_point> stuck_since() RC_EXCLUDES(mu_);

  // When a write last ended (or the lane opened).
  Clock::time_point last_write() const { return Clock::time_point(Clock::duration(last_write_.load())); }

 private:
  struct Waiter {
    bool done = false;
    bool closed = false;
    bool whole = false;  // done only once written, even when the rest was copied
    error_code ec;
  };

  template <class Fill>
  Result run(std::uint64_t conn, Clock::time_point until, bool relay, error_code* ec, Fill fill)
      RC_EXCLUDES(mu_) {
    rc::MutexLock lock(mu_);
    if (!(relay ? acquire_relay(lock) : acquire(lock, until))) {
      if (!stream_) return Result::kClosed;
      if (relay) dropped_.fetch_add(1, std::memory_order_relaxed);
      return Result::kTimeout;
    }
    if (conn != 0 && conn != conn_) {
      release();  // meant for a connection that is gone
      return Result::kClosed;
    }
    fill();
    Waiter w;
    waiter_ = &w;
    start(&w);
    wait(lock, [&] { return w.done; });
    if (w.closed) return Result::kClosed;
    if (w.ec) {
      if (ec) *ec = w.ec;
      return Result::kFailed;
    }
    return Result::kWritten;
  }

  // Waits until `until` at the latest for no write to be under way; on success the lane is ours (busy_).
  bool acquire(rc::MutexLock& lock, Clock::time_point until) RC_REQUIRES(mu_);
  // Gives back a lane taken by acquire and not written with.
  void release() RC_REQUIRES(mu_);
  // The same for a relay: waits while the write under way has waited less than kRelayPatience.
  bool acquire_relay(rc::MutexLock& lock) RC_REQUIRES(mu_);
  // cv_'s waits, told to the wait observer. `done` is called with the lock held.
  template <class Done>
  void wait(rc::MutexLock& lock, Done done) RC_REQUIRES(mu_) {
    if (done()) return;
    if (on_wait_) on_wait_(true);
    while (!done()) lock.wait(cv_);
    if (on_wait_) on_wait_(false);
  }
  std::cv_status wait_until(rc::MutexLock& lock, Clock::time_point at) RC_REQUIRES(mu_) {
    if (on_wait_) on_wait_(true);
    const std::cv_status s = lock.wait_until(cv_, at);
    if (on_wait_) on_wait_(false);
    return s;
  }
  void touch() { last_write_.store(Clock::now().time_since_epoch().count()); }
  // Lock held, lane ours, bufs_ filled: the bytes go out now from this thread as far as the socket
  // takes them; the rest is the io thread's.
  void start(Waiter* w) RC_REQUIRES(mu_);
  void consume(std::size_t n) RC_REQUIRES(mu_);
  // What is left of the write under way goes into copied_: no caller's bytes are needed any more.
  void copy_rest() RC_REQUIRES(mu_);
  void write_rest(std::uint64_t seq) RC_REQUIRES(mu_);  // io thread
  void finish() RC_REQUIRES(mu_);
  void fail(const error_code& ec) RC_REQUIRES(mu_);
  void start_control() RC_REQUIRES(mu_);
  void drop_deferred() RC_REQUIRES(mu_) {
    nbufs_ = 0;
    heads_used_ = 0;
  }

  FailureHandler on_failure_;
  WaitObserver on_wait_;
  rc::Mutex mu_;
  std::condition_variable cv_;
  boost::asio::io_context* io_ RC_GUARDED_BY(mu_) = nullptr;
  Stream* stream_ RC_GUARDED_BY(mu_) = nullptr;  // null while closed
  std::uint64_t conn_ RC_GUARDED_BY(mu_) = 0;
  bool busy_ RC_GUARDED_BY(mu_) = false;
  std::uint64_t seq_ RC_GUARDED_BY(mu_) = 0;     // of the write under way
  Waiter* waiter_ RC_GUARDED_BY(mu_) = nullptr;  // its caller; null for control bytes and once copied
  bool borrowed_ RC_GUARDED_BY(mu_) =
      false;  // it points at bytes that are not the lane's (a caller's, the deferred ones)
  // The write under way or, while none is, the deferred publications (two buffers each), which the
  // next write takes along in front of its own bytes.
  static constexpr std::size_t kMaxBuffers = 64;
  static constexpr std::size_t kMaxDeferredBuffers = kMaxBuffers - 4;
  std::array<boost::asio::const_buffer, kMaxBuffers> bufs_ RC_GUARDED_BY(mu_);
  std::size_t nbufs_ RC_GUARDED_BY(mu_) = 0;
  std::array<std::uint8_t, 2048> deferred_heads_ RC_GUARDED_BY(mu_);
  std::size_t heads_used_ RC_GUARDED_BY(mu_) = 0;
  std::uint64_t batches_ RC_GUARDED_BY(mu_) = 0;         // batches of deferred publications begun
  std::uint64_t batches_looked_ RC_GUARDED_BY(mu_) = 0;  // batches_ at the last write_stale_deferred
  packet::Bytes head_ RC_GUARDED_BY(mu_), final_ RC_GUARDED_BY(mu_), control_active_ RC_GUARDED_BY(mu_),
      control_pending_ RC_GUARDED_BY(mu_);
  // The rest of a write that the connection did not take at once; at most kMaxCopied.
  packet::Bytes copied_ RC_GUARDED_BY(mu_);
  std::atomic<Clock::rep> last_write_{0};
  std::optional<Clock::time_point> waiting_since_
      RC_GUARDED_BY(mu_);  // the write under way was not taken at once
  HandlerSlot rest_slot_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace mqtt::detail
