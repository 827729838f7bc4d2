// mqtt/client/connections.hpp: the io thread's connections to the broker, by the numbers the session
// gives them (the client's only numbering of connections; 0 is none). At most one is current: being
// opened, then carrying the session from the accepted CONNACK on, when the delivery thread reads it. A
// lost one that the delivery thread reads by itself is interrupted and kept until it lets go, so that
// its descriptor is never closed under a read. The io thread's own (and the thread that stops the
// client's threads, once they are joined), except live(), which any thread may read. Internal to the
// client.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "mqtt/client/mailbox.hpp"
#include "mqtt/transport/transport.hpp"

namespace mqtt::detail {

class Connections {
 public:
  using Id = std::uint64_t;

  // The connection that carries the session, which the delivery thread is to read: the one check of
  // "the current connection" for every thread; 0 while there is none. Any thread.
  const std::atomic<Id>& live() const { return live_; }
  bool is_live(Id id) const { return id != 0 && id == live_.load(std::memory_order_acquire); }

  // The stream of `id` while it is the current connection; null otherwise.
  Stream* stream(Id id) const { return id != 0 && id == cur_.id ? cur_.stream.get() : nullptr; }
  // `id` is open on `s` and becomes the current connection.
  void opened(Id id, std::unique_ptr<Stream> s) {
    if (cur_.stream) cur_.stream->close();  // not expected: the session closes one before it opens the next
    cur_ = Conn{id, std::move(s)};
  }
  // The CONNACK of `id` was accepted: it carries the session, the live one from now on. Its stream, or
  // null when `id` is not current.
  Stream* start(Id id) {
    Stream* s = stream(id);
    if (!s) return nullptr;
    cur_.direct = s->take_direct();
    live_.store(id, std::memory_order_release);
    return s;
  }
  // What the delivery thread needs to read the live connection from now on.
  Mailbox::Handover hand_over(packet::Bytes leftover) {
    cur_.reading = true;
    return Mailbox::Handover{cur_.id, cur_.stream.get(), cur_.direct, std::move(leftover)};
  }
  // `id` no longer carries the session; true when it did (its writer is then to be closed before drop).
  bool end_session(Id id) {
    if (!is_live(id)) return false;
    live_.store(0, std::memory_order_release);
    return true;
  }
  // Ends `id` when it is current: closes its stream, or only interrupts one that the delivery thread may
  // be reading by itself and closes it once released.
  void drop(Id id) {
    if (!stream(id)) return;
    if (cur_.direct && cur_.reading) {
      cur_.stream->interrupt();
      retired_.push_back(std::move(cur_));
    } else {
      cur_.stream->close();
    }
    cur_ = Conn{};
  }
  // The delivery thread no longer reads `id`.
  void released(Id id) {
    if (id == cur_.id) cur_.reading = false;
    auto it = std::find_if(retired_.begin(), retired_.end(), [&](const Conn& c) { return c.id == id; });
    if (it == retired_.end()) return;
    it->stream->close();
    retired_.erase(it);
  }

  // The client's threads are stopping: nothing is live, and every stream's blocked reads end.
  void interrupt_all() {
    live_.store(0);
    if (cur_.stream) cur_.stream->interrupt();
    for (auto& c : retired_) c.stream->interrupt();
  }
  // Once no thread reads any of them: closes every stream.
  void close_all() {
    if (cur_.stream) cur_.stream->close();
    cur_ = Conn{};
    for (auto& c : retired_) c.stream->close();
    retired_.clear();
    live_.store(0);
  }

 private:
  struct Conn {
    Id id = 0;
    std::unique_ptr<Stream> stream;
    bool direct = false;   // read by the delivery thread itself
    bool reading = false;  // handed to the delivery thread and not yet released
  };

  Conn cur_;
  std::vector<Conn> retired_;  // lost, interrupted, still possibly under the delivery thread
  std::atomic<Id> live_{0};
};

}  // namespace mqtt::detail
