// mqtt/client/read_gather.hpp: when the delivery thread lets packets gather before it reads them. At a
// sustained high arrival rate (the mean gap between packets short over two windows of many packets in
// a row, not one burst) the next read waits for a few packets' worth of bytes, at most kBound, so that
// one read, one round of handlers and one write of their relays serve several packets, and the thread
// is woken once for them instead of once per packet. A read that waited long, or a wait that ended
// before its bytes came, ends the gathering at once: at low rates every packet is read as soon as it
// arrives. A wait whose bytes never came also means the flow does not go on by itself (a peer that
// waits for our answer before it sends again): the gathering then stays off for a number of packets
// that doubles with each such wait, until a wait is met or the flow pauses. Pure (the caller gives
// the time); the delivery thread's own. Internal to the client.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace mqtt::detail {

class ReadGather {
 public:
  using Clock = std::chrono::steady_clock;
  using us = std::chrono::microseconds;

  static constexpr std::size_t kWindow = 32;  // packets over which the mean gap is taken
  static constexpr us kEnterGap{50};          // gathering starts below this mean gap, two windows in a row
  static constexpr us kLeaveGap{80};          // and ends above this one
  static constexpr us kBound{200};            // the longest a read waits for its bytes
  static constexpr us kFill{160};             // the wait aimed at: packets asked = kFill / mean gap
  static constexpr std::size_t kMinPackets = 2, kMaxPackets = 8;
  static constexpr std::size_t kMaxHold = std::size_t{1} << 20;  // packets without gathering, at most

  // A read called at `called` returned at `now` with `bytes` bytes; it waited for `asked` bytes (1: for
  // any). `packets` complete packets were taken from the buffer since the read before, out of what
  // that read brought.
  void on_read(Clock::time_point called, Clock::time_point now, std::size_t bytes, std::size_t packets,
               std::size_t asked) {
    const auto gap = now - last_;
    const std::size_t brought_before = last_bytes_;
    last_ = now;
    last_bytes_ = bytes;
    if (!started_) {
      started_ = true;
      return;
    }
    // The flow paused: a read waited long, or a wait ended before its bytes came. (A read long after
    // the one before, because a handler was slow, is no pause.)
    if (now - called > kBound + kLeaveGap) {
      hold_ = next_hold_ = 0;
      return restart();
    }
    if (asked > 1) {
      if (bytes < asked) {
        next_hold_ = std::min(next_hold_ ? 2 * next_hold_ : 2 * kWindow, kMaxHold);
        hold_ = next_hold_;
        return restart();
      }
      next_hold_ = 0;
    }
    span_ += gap;
    packets_ += packets;
    bytes_ += brought_before;
    if (packets_ < kWindow) return;
    const auto mean = span_ / packets_;
    const bool fast = mean < kEnterGap && hold_ == 0;
    hold_ -= std::min(hold_, packets_);
    if (gather_ > 1 ? mean <= kLeaveGap : fast && fast_before_) {
      const auto fit = static_cast<std::size_t>(kFill / std::max<Clock::duration>(mean, us(1)));
      const std::size_t n = std::clamp(fit, kMinPackets, kMaxPackets);
      gather_ = std::max<std::size_t>(n * (bytes_ / packets_), 2);
    } else {
      gather_ = 1;
    }
    fast_before_ = fast;
    span_ = {};
    packets_ = bytes_ = 0;
  }

  // The bytes the next read waits for, at most kBound; 1: it reads as soon as anything arrived.
  std::size_t bytes() const { return gather_; }

  // A new connection: nothing known.
  void reset() {
    started_ = false;
    hold_ = next_hold_ = 0;
    restart();
  }

 private:
  void restart() {
    gather_ = 1;
    fast_before_ = false;
    span_ = {};
    packets_ = bytes_ = 0;
  }

  bool started_ = false;
  Clock::time_point last_{};    // when the read before returned
  std::size_t last_bytes_ = 0;  // and what it brought
  Clock::duration span_{};
  std::size_t packets_ = 0, bytes_ = 0;
  std::size_t gather_ = 1;
  bool fast_before_ = false;   // the last window's mean gap was below kEnterGap
  std::size_t hold_ = 0;       // packets still to come before the gathering may start again
  std::size_t next_hold_ = 0;  // the hold after the next wait that is not met
};

}  // namespace mqtt::detail
