// mqtt/client/delivery.hpp: the delivery thread. It takes the connections the io thread hands it
// through its mailbox, reads each (over TCP itself, otherwise through the io thread) into a fixed read
// buffer, has the session frame the bytes, and hands the packets to the engine one at a time in
// arrival order, so that a slow handler stops the reading of the socket instead of growing a queue.
// start, stop and join on the thread that owns the client's threads; mailbox() from the io thread;
// may_defer from any thread (true only on the delivery thread); busy_since and last_in from any thread,
// lock-free. Everything else is the delivery thread's own. Internal to the client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/buffer.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "mqtt/client/mailbox.hpp"
#include "mqtt/client/read_gather.hpp"
#include "mqtt/client/write_lane.hpp"
#include "mqtt/session/session.hpp"

namespace mqtt::detail {

class DeliveryReader {
 public:
  using Clock = std::chrono::steady_clock;

  // What the reader asks of the rest of the client, on the delivery thread.
  class Engine {
   public:
    // One complete packet of `conn`, as the session framed it; false when reading stops.
    virtual bool on_packet(std::uint64_t conn, const Session::Frame& f) = 0;
    // `conn` sent what is no packet, or its read failed: the io thread ends it.
    virtual void on_malformed(std::uint64_t conn) = 0;
    virtual void on_read_failed(std::uint64_t conn, std::string why) = 0;
    // Reads `space` of `conn` on the io thread, which answers with mailbox().finish_read(id, ...).
    virtual void read_through_io(std::uint64_t conn, std::uint64_t id, boost::asio::mutable_buffer space) = 0;
    // The delivery thread no longer reads `conn`.
    virtual void on_released(std::uint64_t conn) = 0;

   protected:
    ~Engine() = default;
  };

  // `live` is the connection being read (0 while there is none), which the io thread changes; reading
  // of a connection stops as soon as it is no longer the live one.
  DeliveryReader(Engine& engine, WriteLane& lane, const std::atomic<std::uint64_t>& live)
      : engine_(engine), lane_(lane), live_(live) {
    // A handler that waits for the connection (its publication, a subscription) waits for the network,
    // not for itself: that time is not busy.
    lane_.observe_waits([this](bool waiting) {
      if (!on_thread()) return;
      (waiting ? read_called_ : busy_from_)
          .store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    });
  }

  void start();
  void stop() { mailbox_.stop(); }
  void join();

  Mailbox& mailbox() { return mailbox_; }

  // Any thread: true when the caller is the delivery thread.
  bool on_thread() const { return thread_role_.held(); }
  // Any thread: true when the caller is the delivery thread, another complete packet waits behind the
  // one being delivered, and `bytes` lie in the read buffer (a relay of what it read that may wait
  // for the next write).
  bool may_defer(std::string_view bytes) const {
    if (!thread_role_.held()) return false;
    thread_role_.assert_held();
    return more_ready_ && in_read_buffer(bytes);
  }

  // Since when the thread has been busy with what it read last, or nullopt while it waits (for bytes,
  // or for the connection to take a write).
  std::optional<Clock::time_point> busy_since() const {
    // Busy from the last arrival of bytes (or the CONNACK), or the end of a wait for a write, until
    // the thread waits again.
    const Clock::rep waiting = read_called_.load(std::memory_order_relaxed);
    const Clock::rep busy = busy_from_.load(std::memory_order_relaxed);
    if (waiting > busy) return std::nullopt;
    return Clock::time_point(Clock::duration(busy));
  }
  // When bytes last arrived, for the keep-alive; arrived() counts the CONNACK as such.
  SessionTime last_in() const {
    return SessionTime(SessionClock::duration(last_read_.load(std::memory_order_relaxed)));
  }
  void arrived(Clock::time_point at) {
    last_read_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    busy_from_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }

 private:
  // The read buffer: one connection's bytes, several packets at a time, parsed where they lie.
  // Not zero-filled: only what a read writes is touched.
  struct ReadBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    void resize(std::size_t n, std::size_t keep);  // keeps the first `keep` bytes
    // Back to the usual size, empty; hands the freed pages back to the system.
    void give_back();
  };

  void loop() RC_EXCLUDES(thread_role_);
  void read_connection(Mailbox::Handover& h) RC_REQUIRES(thread_role_);
  bool in_read_buffer(std::string_view bytes) const RC_REQUIRES(thread_role_);

  Engine& engine_;
  WriteLane& lane_;
  const std::atomic<std::uint64_t>& live_;
  Mailbox mailbox_;
  std::thread thread_;
  rc::OwnerThread thread_role_;             // held by the delivery thread while it runs
  std::atomic<Clock::rep> read_called_{0};  // when the thread last began to wait: for bytes, or a write
  std::atomic<Clock::rep> last_read_{0};    // when bytes last arrived
  std::atomic<Clock::rep> busy_from_{0};    // when it last went back to work: bytes arrived, or a write

  // The delivery thread's own.
  ReadBuffer rbuf_ RC_GUARDED_BY(thread_role_);
  ReadGather gather_ RC_GUARDED_BY(thread_role_);
  bool more_ready_ RC_GUARDED_BY(thread_role_) =
      false;  // another complete packet follows the one being delivered
};

}  // namespace mqtt::detail
