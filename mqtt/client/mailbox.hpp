// mqtt/client/mailbox.hpp: what passes between the io thread and the delivery thread: a connection for
// the delivery thread to read, and the answers of the reads that the io thread makes on its behalf (for
// streams that only the io thread may read). One lock and one condition variable; the io thread never
// waits here. stop() ends every wait of the delivery thread at once. Safe from any thread as each call
// says. Internal to the client.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/mutex.hpp"
#include "base/thread_annotations.hpp"
#include "mqtt/codec/packet.hpp"
#include "mqtt/transport/transport.hpp"

namespace mqtt::detail {

class Mailbox {
 public:
  // A connection given to the delivery thread, which reads it until it is lost.
  struct Handover {
    std::uint64_t conn = 0;
    Stream* stream = nullptr;  // read directly when `direct`; otherwise the io thread reads for us
    bool direct = false;
    packet::Bytes leftover;  // what arrived behind the CONNACK
  };

  // io thread: gives `h` to the delivery thread. Returns the connection of an earlier handover that the
  // delivery thread had not taken yet (then dropped), or 0.
  std::uint64_t hand_over(Handover h) RC_EXCLUDES(mu_) {
    std::uint64_t abandoned = 0;
    {
      rc::MutexLock lock(mu_);
      if (ready_) abandoned = next_.conn;
      next_ = std::move(h);
      ready_ = true;
    }
    cv_.notify_one();  // the delivery thread is the only one that waits
    return abandoned;
  }

  // Delivery thread: waits for the next connection; false once stopped.
  bool take(Handover& h) RC_EXCLUDES(mu_) {
    rc::MutexLock lock(mu_);
    while (!ready_ && !stopped_) lock.wait(cv_);
    if (stopped_) return false;
    h = std::move(next_);
    ready_ = false;
    return true;
  }

  // Delivery thread: a read through the io thread. begin_read names it (the name goes to the io
  // thread, which answers with finish_read); await_read waits for its answer, or for stop(), which it
  // reports as operation_aborted.
  std::uint64_t begin_read() RC_EXCLUDES(mu_) {
    rc::MutexLock lock(mu_);
    read_done_ = false;
    return ++read_id_;
  }
  std::size_t await_read(boost::system::error_code* ec) RC_EXCLUDES(mu_) {
    rc::MutexLock lock(mu_);
    while (!read_done_ && !stopped_) lock.wait(cv_);
    if (!read_done_) {
      *ec = boost::asio::error::operation_aborted;
      return 0;
    }
    *ec = read_ec_;
    return read_n_;
  }
  // io thread: the answer of read `id`; one that is no longer awaited is dropped.
  void finish_read(std::uint64_t id, const boost::system::error_code& ec, std::size_t n) RC_EXCLUDES(mu_) {
    {
      rc::MutexLock lock(mu_);
      if (id != read_id_) return;
      read_done_ = true;
      read_ec_ = ec;
      read_n_ = n;
    }
    cv_.notify_one();
  }

  // Any thread: ends the delivery thread's waits, now and later, until reset().
  void stop() RC_EXCLUDES(mu_) {
    {
      rc::MutexLock lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  // With the delivery thread not running: empty and open again.
  void reset() RC_EXCLUDES(mu_) {
    rc::MutexLock lock(mu_);
    stopped_ = ready_ = read_done_ = false;
    next_ = Handover{};
  }

 private:
  rc::Mutex mu_;
  std::condition_variable cv_;
  bool stopped_ RC_GUARDED_BY(mu_) = false;
  bool ready_ RC_GUARDED_BY(mu_) = false;
  Handover next_ RC_GUARDED_BY(mu_);
  std::uint64_t read_id_ RC_GUARDED_BY(mu_) = 0;
  bool read_done_ RC_GUARDED_BY(mu_) = false;
  boost::system::error_code read_ec_ RC_GUARDED_BY(mu_);
  std::size_t read_n_ RC_GUARDED_BY(mu_) = 0;
};

}  // namespace mqtt::detail
