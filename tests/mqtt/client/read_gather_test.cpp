// When the delivery thread lets packets gather before a read: arrival patterns on a fake clock, played
// against a reader that waits as the policy asks, and what the reads waited for.
#include "mqtt/client/read_gather.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mqtt::detail::ReadGather;
using Clock = ReadGather::Clock;
using us = std::chrono::microseconds;

constexpr std::size_t kPacket = 90;  // bytes of one packet

// `packets` packets arrive `gap` apart; the handler takes `handler` for each.
struct Phase {
  us gap;
  int packets;
  us handler = 0us;
};

struct Played {
  std::size_t most = 1;    // the most bytes a read waited for
  std::size_t at_end = 1;  // what the read after the last packet would wait for
};

// The reader: a read that asks for one byte returns as soon as a packet is there; one that asks for
// more returns once they are there or at the bound with what came, and blocks for the next packet
// when nothing came. The play ends when a wait would need packets beyond the last phase.
Played play(const std::vector<Phase>& phases) {
  struct Arrival {
    Clock::time_point at;
    us handler;
  };
  std::vector<Arrival> arrivals;
  auto t = Clock::time_point(1h);
  for (const Phase& p : phases)
    for (int i = 0; i < p.packets; ++i) arrivals.push_back({t += p.gap, p.handler});

  ReadGather g;
  Played out;
  auto now = Clock::time_point(1h);
  std::size_t next = 0, packets_before = 0;
  while (next < arrivals.size()) {
    const std::size_t asked = g.bytes();
    const std::size_t want = std::max<std::size_t>(1, (asked + kPacket - 1) / kPacket);
    if (next + want > arrivals.size()) break;  // the flow goes on beyond the phases
    Clock::time_point ret;
    if (asked <= 1) {
      ret = std::max(now, arrivals[next].at);
    } else {
      const auto deadline = now + ReadGather::kBound;
      const std::size_t last = next + want - 1;
      if (last < arrivals.size() && arrivals[last].at <= deadline)
        ret = std::max(now, arrivals[last].at);
      else
        ret = arrivals[next].at <= deadline ? deadline : arrivals[next].at;
    }
    std::size_t n = 0;
    while (next + n < arrivals.size() && arrivals[next + n].at <= ret) ++n;
    g.on_read(now, ret, n * kPacket, packets_before, asked);
    out.most = std::max(out.most, g.bytes());
    now = ret;
    for (std::size_t i = 0; i < n; ++i) now += arrivals[next + i].handler;
    next += n;
    packets_before = n;
  }
  out.at_end = g.bytes();
  return out;
}

TEST(ReadGather, WaitsForMoreOnlyWhileTheRateStaysHigh) {
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    bool gathers_at_some_point;
    std::size_t packets_asked_at_the_end;  // 0: the next read does not wait
  };
  const Phase k10000{100us, 2000}, k30000{33us, 300};
  const Case cases[] = {
      {"100/s", {{10ms, 300}}, false, 0},
      {"1,000/s", {{1ms, 1000}}, false, 0},
      {"10,000/s", {k10000}, false, 0},
      {"a burst of 30 between packets 100 us apart", {k10000, {2us, 30}, k10000}, false, 0},
      {"20,000/s: at the entry gap, not below it", {{50us, 1000}}, false, 0},
      {"25,000/s: 4 packets", {{40us, 300}}, true, 4},
      {"30,000/s: 4 packets", {k30000}, true, 4},
      {"100,000/s: at most 8", {{10us, 1000}}, true, 8},
      {"a slower rate keeps it while the waits are met, with fewer packets", {k30000, {45us, 300}}, true, 3},
      {"also between the entry and the leave gap", {k30000, {45us, 300}, {60us, 300}}, true, 2},
      {"the rate falls to 10,000/s: ends at the first wait that is not met", {k30000, {100us, 40}}, true, 0},
      {"one pause of a millisecond ends it at once", {k30000, {1ms, 1}}, true, 0},
      {"after a pause it takes two windows again", {k30000, {1ms, 1}, {33us, 40}}, true, 0},
      {"a slow handler: its pace, 30 us a packet", {{20us, 1000, 30us}}, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Played p = play(c.phases);
    EXPECT_EQ(p.most > 1, c.gathers_at_some_point);
    EXPECT_EQ(p.at_end, c.packets_asked_at_the_end ? c.packets_asked_at_the_end * kPacket : 1);
    EXPECT_LE(p.most, ReadGather::kMaxPackets * kPacket);
  }
}

// A peer that sends its next packet only once it has our answer to the one before (a round trip
// every 30 us, far below the entry gap): no other packet can come during a wait, so every wait runs
// to its bound. Those waits must stay rare enough to leave the p99.9 of the round trips alone.
TEST(ReadGather, APeerThatWaitsForEachAnswerIsSeldomKeptWaiting) {
  constexpr int kRoundTrips = 100000;
  ReadGather g;
  auto now = Clock::time_point(1h);
  auto arrival = now + 30us;
  int waited = 0;
  std::size_t packets_before = 0;
  for (int i = 0; i < kRoundTrips; ++i) {
    const std::size_t asked = g.bytes();
    const auto called = now;
    now = asked > 1 ? std::max(arrival, now + ReadGather::kBound) : std::max(now, arrival);
    waited += asked > 1;
    g.on_read(called, now, kPacket, packets_before, asked);
    packets_before = 1;
    now += 2us;            // the handler, which answers
    arrival = now + 28us;  // and the peer's next packet
  }
  EXPECT_GE(waited, 1);  // it does try: the gap alone looks like a sustained high rate
  EXPECT_LE(waited, kRoundTrips / 1000);
  // Once the flow pauses, the next high rate gathers again after two windows.
  g.on_read(now, now + 10ms, kPacket, 1, 1);
  now += 10ms;
  for (int i = 0; i < 200; ++i, now += 20us) g.on_read(now, now + 10us, kPacket, 1, 1);
  EXPECT_GT(g.bytes(), 1u);
}

TEST(ReadGather, ANewConnectionStartsWithoutWaiting) {
  ReadGather g;
  auto now = Clock::time_point(1h);
  for (int i = 0; i < 200; ++i, now += 20us) g.on_read(now, now + 10us, kPacket, 1, 1);
  ASSERT_GT(g.bytes(), 1u);
  g.reset();
  EXPECT_EQ(g.bytes(), 1u);
  // Nor does the time since the connection before count.
  for (int i = 0; i < 40; ++i, now += 20us) g.on_read(now, now + 10us, kPacket, 1, 1);
  EXPECT_EQ(g.bytes(), 1u);
}

}  // namespace
