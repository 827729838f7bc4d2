// bench/e2e/report.hpp: the figures of a benchmark run. Each figure is taken per round (one slice per
// scenario and path) and reported as the median over the rounds with its spread (min and max); the
// ratios between paths are taken per round too, since the slices of one round ran side by side. Printed
// as Markdown tables with a goals check at the end, and written raw as CSV (one line per slice, one
// per thread of a relay, the medians and spreads, the goals).
// Thread-safety: plain data and functions, used by the harness's main thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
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
};

struct Report {
  std::string context;  // one line about the run (broker, rounds, slice length)
  std::vector<Scenario> scenarios;
  std::vector<PathInfo> paths;  // A first; the relays after it (B rc-steering, C and D libmosquitto)
  int rounds = 0;
  // [scenario][path]: the slices measured, each knowing its round (a path that ended has fewer).
  std::vector<std::vector<std::vector<SliceResult>>> slices;
  std::string tracer;  // "perf" or "strace" when system calls were traced; empty otherwise
  // Medians of an earlier run (its -summary.csv), by SummaryKey, for the goals that compare with it.
  std::map<std::string, double> baseline;
  std::string baseline_file;
};

// Folded figures of one slice, or of several (rates and percentiles over all their payloads).
struct Summary {
  uint64_t sent = 0, received = 0, duplicates = 0, stalls = 0;
  double rate = 0;  // delivered messages per second
  std::optional<double> p50_us, p99_us, p999_us;
  // Per delivered message.
  std::optional<double> relay_cpu_us, relay_sched_us, broker_cpu_us, broker_sched_us;
  std::optional<double> relay_voluntary, relay_involuntary, relay_syscrw, broker_voluntary;
  std::optional<double> relay_syscalls;                // traced, every system call
  std::map<std::string, double> relay_syscalls_named;  // traced, by name
  std::optional<int64_t> relay_peak_rss_kib;
  int64_t max_send_lag_ns = 0;
  bool lossless() const { return sent > 0 && received == sent; }
};

Summary Summarize(const Scenario& scenario, const std::vector<SliceResult>& slices);
// Nearest-rank percentile of sorted values; nullopt for none.
std::optional<double> Percentile(const std::vector<int64_t>& sorted, double fraction);

struct Spread {
  double median = 0, min = 0, max = 0;
  std::size_t n = 0;
};
// Median (mean of the middle two for an even count), min and max; nullopt for no values.
std::optional<Spread> SpreadOf(std::vector<double> values);

// "figure|scenario|path", the key of a line of the summary CSV (scenario empty for figures of a path).
std::string SummaryKey(const std::string& figure, const std::string& scenario, const std::string& path);
// Reads the medians of a summary CSV written by WriteCsv.
rc::Error ReadBaseline(const std::string& file, std::map<std::string, double>& out);

void PrintMarkdown(std::ostream& out, const Report& report);
// PREFIX.csv: one line per slice and one per scenario and path over all slices; PREFIX-paths.csv: one
// line per path; PREFIX-threads.csv: one line per relay thread and slice; PREFIX-summary.csv: every
// median and spread, ratios included; PREFIX-goals.csv: the goals check; PREFIX-syscalls.csv (when
// traced): the counts per thread and system call.
rc::Error WriteCsv(const std::string& prefix, const Report& report);

}  // namespace e2e
