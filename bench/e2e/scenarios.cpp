#include "bench/e2e/scenarios.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "bench/e2e/clock.hpp"
#include "bench/e2e/proc_stats.hpp"

namespace e2e {

namespace {

struct CpuSnapshot {
  int64_t relay_cpu = -1, relay_sched = -1, broker_cpu = -1, broker_sched = -1;
};

CpuSnapshot TakeCpu(pid_t relay, pid_t broker) {
  CpuSnapshot s;
  if (relay > 0) {
    s.relay_cpu = CpuTimeNs(relay).value_or(-1);
    s.relay_sched = SchedRunTimeNs(relay).value_or(-1);
  }
  if (broker > 0) {
    s.broker_cpu = CpuTimeNs(broker).value_or(-1);
    s.broker_sched = SchedRunTimeNs(broker).value_or(-1);
  }
  return s;
}

int64_t Delta(int64_t before, int64_t after) { return before < 0 || after < 0 ? -1 : after - before; }

void SleepUntil(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / 1'000'000'000),
              static_cast<long>(deadline_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) != 0) {
  }
}

rc::Error SendOpenLoop(Publisher& publisher, const std::string& topic, int64_t rate, uint64_t count,
                       uint32_t run, SliceResult& out) {
  const double period_ns = 1e9 / static_cast<double>(rate);
  const int64_t start = MonotonicNs() + 1'000'000;
  out.send_start_ns = start;
  for (uint64_t seq = 0; seq < count; ++seq) {
    const int64_t target = start + static_cast<int64_t>(std::llround(period_ns * static_cast<double>(seq)));
    int64_t now = MonotonicNs();
    if (now < target) {
      SleepUntil(target);
      now = MonotonicNs();
    }
    out.max_send_lag_ns = std::max(out.max_send_lag_ns, now - target);
    if (auto err = publisher.Publish(topic, run, seq)) return err;
    ++out.sent;
  }
  out.send_end_ns = MonotonicNs();
  return {};
}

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
    const int64_t in_flight = static_cast<int64_t>(seq) - static_cast<int64_t>(received) - given_up;
    if (in_flight < window) {
      if (auto err = publisher.Publish(topic, run, seq)) return err;
      ++seq;
      continue;
    }
    const int64_t stall_at = now + settings.stall_timeout_ns;
    const uint64_t got = receiver.WaitBeyond(received, std::min(stall_at, end));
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
  if (kind == Kind::kOpenLoop) return "open " + std::to_string(value) + "/s";
  return "window " + std::to_string(value);
}

rc::Error RunSlice(Publisher& publisher, Receiver& receiver, const std::string& topic,
                   const Scenario& scenario, const SliceSettings& settings, uint32_t run, pid_t relay,
                   pid_t broker, SliceResult& out) {
  out = SliceResult{};
  uint64_t capacity = settings.max_messages;
  if (scenario.kind == Scenario::Kind::kOpenLoop) {
    capacity = static_cast<uint64_t>(std::llround(static_cast<double>(scenario.value) * settings.seconds));
    capacity = std::max<uint64_t>(capacity, 1);
  }
  Recording recording;
  recording.run = run;
  recording.latency_ns.assign(capacity, -1);
  publisher.Service();
  receiver.Begin(&recording);
  const CpuSnapshot before = TakeCpu(relay, broker);

  rc::Error err = scenario.kind == Scenario::Kind::kOpenLoop
                      ? SendOpenLoop(publisher, topic, scenario.value, capacity, run, out)
                      : SendWindow(publisher, receiver, topic, scenario.value, settings, capacity, run, out);
  // Stragglers: until everything is back or the drain time-out passed since the last send.
  const int64_t drain_end = MonotonicNs() + settings.drain_timeout_ns;
  uint64_t seen = receiver.received();
  while (seen < out.sent && MonotonicNs() < drain_end) {
    seen = receiver.WaitBeyond(seen, std::min(drain_end, MonotonicNs() + 10'000'000));
    publisher.Service();
  }
  const CpuSnapshot after = TakeCpu(relay, broker);
  receiver.End();

  out.received = recording.received;
  out.duplicates = recording.duplicates;
  out.last_rx_ns = recording.last_rx_ns;
  out.latency_ns.reserve(recording.received);
  for (uint64_t i = 0; i < out.sent && i < recording.latency_ns.size(); ++i) {
    if (recording.latency_ns[i] >= 0) out.latency_ns.push_back(recording.latency_ns[i]);
  }
  out.relay_cpu_ns = Delta(before.relay_cpu, after.relay_cpu);
  out.relay_sched_ns = Delta(before.relay_sched, after.relay_sched);
  out.broker_cpu_ns = Delta(before.broker_cpu, after.broker_cpu);
  out.broker_sched_ns = Delta(before.broker_sched, after.broker_sched);
  return err;
}

rc::Error WaitPathReady(Publisher& publisher, Receiver& receiver, const std::string& topic, uint32_t run,
                        int64_t timeout_ns) {
  Recording recording;
  recording.run = run;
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
    if (receiver.WaitBeyond(0, std::min(deadline, MonotonicNs() + 50'000'000)) > 0) {
      err = {};
      break;
    }
  }
  receiver.End();
  return err;
}

}  // namespace e2e
