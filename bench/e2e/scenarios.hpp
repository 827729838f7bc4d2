// bench/e2e/scenarios.hpp: one measured slice of load on one path: an open-loop stream at a fixed
// rate, or a closed loop that keeps at most a window of payloads in flight. The harness calls RunSlice
// for each path in turn (A B C A B C ...) so that machine noise spreads over all of them.
// Thread-safety: runs on the sender's thread, the one that owns the Publisher.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bench/e2e/bus_clients.hpp"
#include "bench/e2e/proc_stats.hpp"

namespace e2e {

struct Scenario {
  enum class Kind { kOpenLoop, kWindow };
  Kind kind = Kind::kOpenLoop;
  int64_t value = 0;  // messages per second, or the window
  // The condition the slices run under: with the contention load (bench/e2e/load.hpp) and with the
  // real-time scheduling of the broker, the relays and the clients (bench/e2e/realtime.hpp).
  bool loaded = false;
  bool realtime = false;
  // "open 1000/s", "window 256", then " loaded" and " realtime" for the condition: "open 100/s loaded".
  std::string label() const;
};

struct SliceResult {
  int round = -1;  // set by the harness, from 0
  uint64_t sent = 0;
  uint64_t received = 0;
  uint64_t duplicates = 0;
  uint64_t stalls = 0;  // window runs: times the window stayed full for the stall time-out
  int64_t send_start_ns = 0;
  int64_t send_end_ns = 0;
  int64_t last_rx_ns = 0;
  int64_t max_send_lag_ns = 0;      // open loop: how late the generator was against its schedule
  std::vector<int64_t> latency_ns;  // one per received payload
  // Deltas over the slice (send and drain); -1 when not measured.
  int64_t relay_cpu_ns = -1, relay_sched_ns = -1, broker_cpu_ns = -1, broker_sched_ns = -1;
  // Context switches summed over the relay's threads, and its read/write calls (/proc/<pid>/io, which
  // leaves out the socket calls recv/send/sendmsg and the waits).
  int64_t relay_voluntary = -1, relay_involuntary = -1, relay_syscr = -1, relay_syscw = -1;
  int64_t broker_voluntary = -1, broker_involuntary = -1;
  // The relay's peak resident set during the slice (VmHWM, reset at its start when the kernel allows)
  // and the peak before it (so that the whole life's peak is the largest of all of them).
  int64_t relay_peak_rss_kib = -1, relay_peak_rss_before_kib = -1;
  std::vector<ThreadStats> relay_threads;    // per thread: deltas of run time and switches
  std::vector<SyscallCount> relay_syscalls;  // from a tracer, when one ran; filled by the harness
};

struct SliceSettings {
  double seconds = 1.0;
  int64_t drain_timeout_ns = 1'000'000'000;  // after the last send
  int64_t stall_timeout_ns = 250'000'000;    // window runs
  uint64_t max_messages = 4'000'000;         // window runs: the recording's capacity
  uint64_t min_payloads = 0;                 // open loop: a slice sends at least this many (and lasts longer)
};

// Runs one slice: publishes on `topic` (whose payloads come back to `receiver` on the path's output
// topic), waits for the stragglers, and reads the CPU use, context switches and system calls of
// `relay` (-1: none) and `broker` from /proc before and after.
rc::Error RunSlice(Publisher& publisher, Receiver& receiver, const std::string& topic,
                   const Scenario& scenario, const SliceSettings& settings, uint32_t run, pid_t relay,
                   pid_t broker, SliceResult& out);

// Publishes a payload on `topic` every 50 ms until one comes back, at most `timeout_ns`: tells when a
// relay has subscribed.
rc::Error WaitPathReady(Publisher& publisher, Receiver& receiver, const std::string& topic, uint32_t run,
                        int64_t timeout_ns);

}  // namespace e2e
