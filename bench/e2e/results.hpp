// bench/e2e/results.hpp: what a benchmark run measured, written as one long-format results file
// (tests/support/results.hpp): every figure of every slice (one per scenario, path and round), the
// relays' threads and traced system calls, what each path is, its start-up times and memory, and the
// facts of the machine and the run. scripts/bench-report makes the tables, goal checks and plots.
// Thread-safety: plain data and functions, used by the harness's main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bench/e2e/proc_stats.hpp"
#include "bench/e2e/scenarios.hpp"

namespace e2e {

struct PathInfo {
  std::string name;                     // "A direct", ...
  bool relay = false;                   // false for the direct broker path
  bool available = true;                // false when the path could not be measured
  std::string note;                     // why not, or what was run
  std::optional<int64_t> peak_rss_kib;  // VmHWM just before the stop (since the last slice began)
  std::vector<int64_t> connect_ns;      // exec to first CONNECT, one per attempt
  std::string connect_error;
  // The relay's memory once it relays and before any load, and after the last slice.
  std::optional<MemoryStats> memory_idle, memory_after_load;
};

// The facts of the run that the summary starts with.
struct RunContext {
  std::string broker;  // what the payloads cross
  int rounds = 0;
  double slice_s = 0;
  long cpus_online = 0, cpus_usable = 0;
  std::string cpu_model;
  std::string load_at_start, load_at_end;  // "1 5 15" minute averages
  std::string tracer;                      // "perf stat" or "strace -c -f" when traced; empty otherwise
  bool interrupted = false;
  int64_t min_payloads = 0;  // per open-loop slice
  // The conditions' settings: the load (threads, kind, MiB per thread, their CPUs) and the real-time
  // scheduling (priority, RLIMIT_RTTIME, rc-steering's RC_STEERING_SCHEDULING, the kernel's RT
  // throttling sched_rt_runtime_us / sched_rt_period_us).
  std::string conditions;  // "quiet, loaded, realtime, loaded realtime"
  int load_threads = 0;
  std::string load_kind, load_cpus;
  int64_t load_mib = 0;
  int realtime_priority = 0;
  std::string rttime, broker_rttime, rc_steering_scheduling, rt_throttling;
};

struct Run {
  RunContext context;
  std::vector<Scenario> scenarios;
  std::vector<PathInfo> paths;  // A first; the relays after it (B rc-steering, C and D libmosquitto)
  // [scenario][path]: the slices measured, each knowing its round (a path that ended has fewer).
  std::vector<std::vector<std::vector<SliceResult>>> slices;
};

// Nearest-rank percentile of sorted values; nullopt for none.
std::optional<double> Percentile(const std::vector<int64_t>& sorted, double fraction);

// Writes every figure of `run` to `file` (replaced).
rc::Error WriteResults(const std::string& file, const Run& run);

}  // namespace e2e
