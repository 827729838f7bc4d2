// mqtt/client/io_side.hpp: the io thread and what it owns: the connections to the broker
// (Connections), the one wake-up timer (WakeTimer) and the writer (WriteLane) through which every
// thread writes. It carries out the session's network steps (open a connection, write its CONNECT and
// read the answers, start or close it, arm the timer) and the reads for the delivery thread, and tells
// the engine what the network did; it decides nothing.
// Threading: start and stop on the thread that owns the client's threads (stop joins the io thread,
// release follows once no other thread of the client runs); post, writer() and live() from any thread;
// carry_out, released and read_for_delivery on the io thread only (post them there): they require
// io_thread_, which clang's analysis checks; the Engine's calls come on the io thread.
// Internal to the client.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "mqtt/client/connections.hpp"
#include "mqtt/client/handler_slot.hpp"
#include "mqtt/client/mailbox.hpp"
#include "mqtt/client/wake_timer.hpp"
#include "mqtt/client/write_lane.hpp"
#include "mqtt/codec/packet.hpp"
#include "mqtt/session/session.hpp"
#include "mqtt/transport/broker_uri.hpp"

namespace mqtt::detail {

class IoSide {
 public:
  // What the network did, for the engine to give the session; on the io thread.
  class Engine {
   public:
    virtual void opened(std::uint64_t conn) = 0;
    virtual void open_failed(std::uint64_t conn, std::string_view text) = 0;
    virtual void handshake_read(std::uint64_t conn, packet::View bytes) = 0;  // while the CONNACK is awaited
    virtual void lost(std::uint64_t conn, std::string_view text) = 0;         // a read or a write failed
    virtual void woken() = 0;                                                 // the timer fired
    // `conn` carries the session: the delivery thread is to read it from now on. Returns the
    // connection of an earlier handover that the delivery thread had not taken yet, or 0.
    virtual std::uint64_t hand_to_delivery(Mailbox::Handover h) = 0;

   protected:
    ~Engine() = default;
  };

  explicit IoSide(Engine& engine);

  // A fresh io context and the io thread, with no connection; opens go to `uri`. The caller blocks the
  // signals the io thread must not take.
  void start(const BrokerUri& uri) RC_EXCLUDES(io_thread_);
  // Stops and joins the io thread (what is still posted is dropped), closes the writer and interrupts
  // every connection's blocked reads. Nothing is closed yet: the delivery thread may still read. The
  // io thread's state is the caller's from here on, until release.
  void stop() RC_ACQUIRE(io_thread_);
  // After stop, once no thread reads the connections any more: closes them and drops the io context.
  void release() RC_RELEASE(io_thread_);
  bool running() const { return io_ != nullptr; }

  // The io thread's own code: what runs in its handlers (the client's posts among them) asserts it.
  void on_io_thread() const RC_ASSERT_CAPABILITY(io_thread_) {}
  // Runs `f` on the io thread; dropped once it is stopped. Any thread.
  void post(std::function<void()> f) RC_EXCLUDES(post_mu_);
  // The same without allocating: `slot` holds one posted handler at a time.
  template <class F>
  void post_in(HandlerSlot& slot, F f) RC_EXCLUDES(post_mu_) {
    rc::MutexLock lock(post_mu_);
    if (io_ && !stopped_) post_in_slot(*io_, slot, std::move(f));
  }
  // The same, without the lock, for the threads that stop joins before the context goes (the io thread
  // and the delivery thread).
  template <class F>
  void post_own(F f) {
    boost::asio::post(*io_, std::move(f));
  }

  WriteLane& writer() { return lane_; }
  // Publications were deferred (WriteLane::defer_publish): from now on, while deferrals go on, the io
  // thread looks at them every kDeferredLook and writes a batch that waited since its last look. From
  // the delivery thread; allocates nothing.
  void watch_deferred() {
    if (watching_deferred_.load(std::memory_order_relaxed) || watching_deferred_.exchange(true)) return;
    post_in_slot(*io_, watch_slot_, [this] {
      on_io_thread();
      look_at_deferred();
    });
  }
  static constexpr std::chrono::milliseconds kDeferredLook{2};
  // The connections' one published number (Connections::live). Any thread: it reads only that atomic.
  const std::atomic<std::uint64_t>& live() const RC_NO_THREAD_SAFETY_ANALYSIS { return conns_.live(); }
  // `conn` is the connection that carries the session. Any thread, as live().
  bool is_live(std::uint64_t conn) const RC_NO_THREAD_SAFETY_ANALYSIS { return conns_.is_live(conn); }

  // ---- io thread ----

  // A network step of the session (act::Open, Handshake, Read, Start, Close, Timer; any other action
  // is not the io thread's and is ignored), in the order the session's decisions asked for them.
  void carry_out(Action& a) RC_REQUIRES(io_thread_);
  // Whether `a` is one of those.
  static bool is_network_step(const Action& a) {
    return std::holds_alternative<act::Open>(a) || std::holds_alternative<act::Handshake>(a) ||
           std::holds_alternative<act::Read>(a) || std::holds_alternative<act::Start>(a) ||
           std::holds_alternative<act::Close>(a) || std::holds_alternative<act::Timer>(a);
  }
  // The delivery thread no longer reads `conn`.
  void released(std::uint64_t conn) RC_REQUIRES(io_thread_) { conns_.released(conn); }
  // A read for the delivery thread, of a stream that only the io thread may read; the answer goes to
  // `mailbox` (finish_read with `id`), a failure also to the engine. Posted by the delivery thread.
  void read_for_delivery(std::uint64_t conn, std::uint64_t id, boost::asio::mutable_buffer space,
                         Mailbox& mailbox) RC_REQUIRES(io_thread_);
  // The same, posted from the delivery thread without allocating.
  void post_read_for_delivery(std::uint64_t conn, std::uint64_t id, boost::asio::mutable_buffer space,
                              Mailbox& mailbox) {
    post_in_slot(*io_, read_slot_, [this, conn, id, space, &mailbox] {
      on_io_thread();
      read_for_delivery(conn, id, space, mailbox);
    });
  }

 private:
  void open(std::uint64_t conn, std::chrono::milliseconds timeout) RC_REQUIRES(io_thread_);
  void handshake(std::uint64_t conn, packet::Bytes connect) RC_REQUIRES(io_thread_);
  void read_handshake(std::uint64_t conn, std::size_t max) RC_REQUIRES(io_thread_);
  void start_session(std::uint64_t conn, packet::Bytes leftover) RC_REQUIRES(io_thread_);
  void close(std::uint64_t conn) RC_REQUIRES(io_thread_);
  void look_at_deferred() RC_REQUIRES(io_thread_);

  Engine& engine_;
  // The io thread holds it while it runs; start's caller before it runs, stop's after it ended.
  rc::OwnerThread io_thread_;
  std::optional<BrokerUri> uri_ RC_GUARDED_BY(io_thread_);

  // post_mu_ guards stopped_, and io_ for the posts of other threads: io_ changes only in start and
  // release, under post_mu_ and while no other thread of the client runs, so the io thread and the
  // delivery thread use it without the lock.
  rc::Mutex post_mu_;
  std::unique_ptr<boost::asio::io_context> io_;
  bool stopped_ RC_GUARDED_BY(post_mu_) = false;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::thread thread_;

  // The io thread's own.
  Connections conns_ RC_GUARDED_BY(io_thread_);
  WakeTimer timer_ RC_GUARDED_BY(io_thread_);
  std::uint64_t opening_ RC_GUARDED_BY(io_thread_) = 0;    // being opened, until it opens or is given up
  packet::Bytes handshake_buf_ RC_GUARDED_BY(io_thread_);  // the handshake's reads, each handed to the engine
  packet::Bytes connect_bytes_ RC_GUARDED_BY(io_thread_);
  boost::asio::const_buffer connect_buf_ RC_GUARDED_BY(io_thread_);
  HandlerSlot read_slot_;  // the posts of the delivery thread's reads
  std::optional<boost::asio::steady_timer> deferred_timer_ RC_GUARDED_BY(io_thread_);
  std::atomic<bool> watching_deferred_{false};  // the io thread looks at the deferred publications
  HandlerSlot watch_slot_;

  WriteLane lane_;
};

}  // namespace mqtt::detail
