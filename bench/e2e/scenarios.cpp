/*
 * Drives one slice of load through a path and turns what came back into figures. RunSlice gives
 * the receiver a Recording with one latency slot per sequence number, reads /proc, lets
 * SendOpenLoop or SendWindow publish, waits for stragglers, then reads /proc again and stores the
 * differences. WaitPathReady uses the same recording scheme with a few probes to see whether a
 * path passes payloads at all. Both keep the Recording on their own stack, so Begin and End must
 * bracket its use.
 */
#include "bench/e2e/scenarios.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "bench/e2e/clock.hpp"
#include "bench/e2e/proc_stats.hpp"

namespace e2e {

namespace {

struct Snapshot {
  ProcessStats relay, broker;
};

Snapshot Take(pid_t relay, pid_t broker) {
  Snapshot s;
  if (relay > 0) s.relay = ReadProcessStats(relay);
  if (broker > 0) s.broker = ReadProcessStats(broker);
  return s;
}

// -1 stands for "not measured" when either reading is missing, which keeps it apart from a true
// difference of 0.
int64_t Delta(std::optional<int64_t> before, std::optional<int64_t> after) {
  return before && after ? *after - *before : -1;
}

int64_t Sum(const ProcessStats& s, int64_t ThreadStats::*field) {
  int64_t total = 0;
  for (const auto& t : s.threads) total += t.*field;
  return total;
}

// Totals are taken first and then subtracted, without matching threads: 5 and 7 before, 9 and 10
// after give 19 - 12 = 7.
int64_t SumDelta(const ProcessStats& before, const ProcessStats& after, int64_t ThreadStats::*field) {
  if (!before.ok() || !after.ok()) return -1;
  return Sum(after, field) - Sum(before, field);
}

// Per thread, matched by id; a thread that started during the slice counts from zero.
std::vector<ThreadStats> ThreadDeltas(const ProcessStats& before, const ProcessStats& after) {
  std::vector<ThreadStats> out;
  for (const auto& a : after.threads) {
    ThreadStats d = a;
    for (const auto& b : before.threads) {
      if (b.tid != a.tid) continue;
      d.run_ns -= b.run_ns;
      d.voluntary -= b.voluntary;
      d.involuntary -= b.involuntary;
    }
    out.push_back(std::move(d));
  }
  return out;
}

// The deadline is absolute, so a sleep cut short by a signal is simply repeated without growing
// longer. 2'500'000'000 ns splits into 2 s and 500'000'000 ns.
void SleepUntil(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / 1'000'000'000),
              static_cast<long>(deadline_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

// Sends on a fixed schedule whatever has come back, so a slow path cannot slow the load down. A
// publish error ends it at once, with `sent` holding the payloads published so far.
rc::Error SendOpenLoop(Publisher& publisher, const std::string& topic, int64_t rate, uint64_t count,
                       uint32_t run, SliceResult& out) {
  const double period_ns = 1e9 / static_cast<double>(rate);
  const int64_t start = MonotonicNs() + 1'000'000;
  out.send_start_ns = start;
  for (uint64_t seq = 0; seq < count; ++seq) {
    // Each target is computed from the start, not from the previous send, so rounding and delays
    // don't add up: at 3000/s the period is 333'333.3 ns and payload 3 is due at exactly 1'000'000
    // ns.
    const int64_t target = start + static_cast<int64_t>(std::llround(period_ns * static_cast<double>(seq)));
    int64_t now = MonotonicNs();
    if (now < target) {
      SleepUntil(target);
      now = MonotonicNs();
    }
    // A late payload goes out without sleeping, so after a delay the backlog is sent back to back
    // until the schedule is caught up.
    out.max_send_lag_ns = std::max(out.max_send_lag_ns, now - target);
    if (auto err = publisher.Publish(topic, run, seq)) return err;
    ++out.sent;
  }
  out.send_end_ns = MonotonicNs();
  return {};
}

// Publishes whenever fewer than `window` payloads are outstanding, until the time is up or
// `capacity`, the number of latency slots, is used up.
rc::Error SendWindow(Publisher& publisher, Receiver& receiver, const std::string& topic, int64_t window,
                     const SliceSettings& settings, uint64_t capacity, uint32_t run, SliceResult& out) {
  const int64_t start = MonotonicNs();
  const int64_t end = start + static_cast<int64_t>(settings.seconds * 1e9);
  out.send_start_ns = start;
  int64_t given_up = 0;  // payloads written off as lost after a stall
  uint64_t seq = 0;
  while (seq < capacity) {
    const int64_t now = MonotonicNs();
    if (now >= end) break;
    const uint64_t received = receiver.received();
    // With 300 sent, 40 received and 4 written off, 256 are in flight and a window of 256 is full.
    // The arithmetic is signed because written-off payloads may still arrive and take it below
    // zero.
    const int64_t in_flight = static_cast<int64_t>(seq) - static_cast<int64_t>(received) - given_up;
    if (in_flight < window) {
      if (auto err = publisher.Publish(topic, run, seq)) return err;
      ++seq;
      continue;
    }
    const int64_t stall_at = now + settings.stall_timeout_ns;
    // Waiting also stops at the end of the slice, so a full window cannot hold the sender beyond
    // it.
    const uint64_t got = receiver.WaitBeyond(received, std::min(stall_at, end));
    // Only a whole time-out without a single arrival is a stall; any arrival starts a new one.
    // Writing off everything in flight reopens the window, since lost payloads would otherwise
    // block it for good.
    if (got == received && MonotonicNs() >= stall_at) {
      given_up += in_flight;
      ++out.stalls;
    }
  }
  out.sent = seq;
  out.send_end_ns = MonotonicNs();
  return {};
}

}  // namespace

std::string Scenario::label() const {
  std::string text =
      kind == Kind::kOpenLoop ? "open " + std::to_string(value) + "/s" : "window " + std::to_string(value);
  if (loaded) text += " loaded";
  if (realtime) text += " realtime";
  return text;
}

rc::Error RunSlice(Publisher& publisher, Receiver& receiver, const std::string& topic,
                   const Scenario& scenario, const SliceSettings& settings, uint32_t run, pid_t relay,
                   pid_t broker, SliceResult& out) {
  // Clears whatever the caller had stored, so fields the harness fills itself, such as `round`,
  // must be set after this call.
  out = SliceResult{};
  uint64_t capacity = settings.max_messages;
  if (scenario.kind == Scenario::Kind::kOpenLoop) {
    capacity = static_cast<uint64_t>(std::llround(static_cast<double>(scenario.value) * settings.seconds));
    // At 100/s for 0.5 s this is 50 payloads; with min_payloads 200 it becomes 200, which takes
    // about 2 s at the same rate. The 1 keeps a very short slice from sending nothing.
    capacity = std::max<uint64_t>({capacity, settings.min_payloads, 1});
  }
  Recording recording;
  recording.run = run;
  recording.latency_ns.assign(capacity, -1);
  publisher.Service();
  receiver.Begin(&recording);
  Snapshot before = Take(relay, broker);
  // The old peak is saved first because the reset discards it.
  if (relay > 0 && before.relay.peak_rss_kib) {
    out.relay_peak_rss_before_kib = *before.relay.peak_rss_kib;
    ResetPeakRss(relay);
  }

  rc::Error err = scenario.kind == Scenario::Kind::kOpenLoop
                      ? SendOpenLoop(publisher, topic, scenario.value, capacity, run, out)
                      : SendWindow(publisher, receiver, topic, scenario.value, settings, capacity, run, out);
  // Stragglers: until everything is back or the drain time-out passed since the last send.
  const int64_t drain_end = MonotonicNs() + settings.drain_timeout_ns;
  uint64_t seen = receiver.received();
  // Lost payloads never arrive, so the deadline ends the wait. Each wait lasts at most 10 ms so
  // that the publisher is serviced throughout the drain.
  while (seen < out.sent && MonotonicNs() < drain_end) {
    seen = receiver.WaitBeyond(seen, std::min(drain_end, MonotonicNs() + 10'000'000));
    publisher.Service();
  }
  const Snapshot after = Take(relay, broker);
  // Detaches the recording before it is read below. From here on the results are filled in even if
  // sending failed, and that error is returned at the end.
  receiver.End();

  out.received = recording.received;
  out.duplicates = recording.duplicates;
  out.last_rx_ns = recording.last_rx_ns;
  out.latency_ns.reserve(recording.received);
  // Slots still at -1 are skipped, so {5, -1, 7} becomes {5, 7}: the order of sending stays, but
  // an index is no longer a sequence number.
  for (uint64_t i = 0; i < out.sent && i < recording.latency_ns.size(); ++i) {
    if (recording.latency_ns[i] >= 0) out.latency_ns.push_back(recording.latency_ns[i]);
  }
  out.relay_cpu_ns = Delta(before.relay.cpu_ns, after.relay.cpu_ns);
  out.relay_sched_ns = SumDelta(before.relay, after.relay, &ThreadStats::run_ns);
  out.relay_voluntary = SumDelta(before.relay, after.relay, &ThreadStats::voluntary);
  out.relay_involuntary = SumDelta(before.relay, after.relay, &ThreadStats::involuntary);
  out.relay_syscr = Delta(before.relay.syscr, after.relay.syscr);
  out.relay_syscw = Delta(before.relay.syscw, after.relay.syscw);
  if (after.relay.peak_rss_kib) out.relay_peak_rss_kib = *after.relay.peak_rss_kib;
  if (before.relay.ok() && after.relay.ok()) out.relay_threads = ThreadDeltas(before.relay, after.relay);
  out.broker_cpu_ns = Delta(before.broker.cpu_ns, after.broker.cpu_ns);
  out.broker_sched_ns = SumDelta(before.broker, after.broker, &ThreadStats::run_ns);
  out.broker_voluntary = SumDelta(before.broker, after.broker, &ThreadStats::voluntary);
  out.broker_involuntary = SumDelta(before.broker, after.broker, &ThreadStats::involuntary);
  return err;
}

rc::Error WaitPathReady(Publisher& publisher, Receiver& receiver, const std::string& topic, uint32_t run,
                        int64_t timeout_ns) {
  Recording recording;
  recording.run = run;
  // One slot per possible probe: a time-out of 1 s gives 20 + 1 = 21.
  const uint64_t probes = static_cast<uint64_t>(timeout_ns / 50'000'000) + 1;
  recording.latency_ns.assign(probes, -1);
  receiver.Begin(&recording);
  const int64_t deadline = MonotonicNs() + timeout_ns;
  rc::Error err("nothing came back on the output topic within the time-out");
  for (uint64_t seq = 0; seq < probes && MonotonicNs() < deadline; ++seq) {
    if (auto publish_err = publisher.Publish(topic, run, seq)) {
      err = publish_err;
      break;
    }
    publisher.Service();
    // This wait also paces the probes at 50 ms. Any arrival counts, including that of an earlier
    // probe.
    if (receiver.WaitBeyond(0, std::min(deadline, MonotonicNs() + 50'000'000)) > 0) {
      err = {};
      break;
    }
  }
  receiver.End();
  return err;
}

}  // namespace e2e
