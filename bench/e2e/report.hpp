// bench/e2e/report.hpp: the figures of a benchmark run, folded per scenario and path, printed as a
// Markdown table and written raw as CSV (one line per slice plus one per scenario and path).
// Thread-safety: plain data and functions, used by the harness's main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "bench/e2e/scenarios.hpp"

namespace e2e {

struct PathInfo {
  std::string name;       // "A direct", ...
  bool relay = false;     // false for the direct broker path
  bool available = true;  // false when the path could not be measured
  std::string note;       // why not, or what was run
  std::optional<int64_t> peak_rss_kib;
  std::vector<int64_t> connect_ns;  // exec to first CONNECT, one per attempt
  std::string connect_error;
};

struct Report {
  std::string context;  // one line about the run (broker, rounds, slice length)
  std::vector<Scenario> scenarios;
  std::vector<PathInfo> paths;
  std::vector<std::vector<std::vector<SliceResult>>> slices;  // [scenario][path][round]
};

// Folded figures of one scenario on one path.
struct Summary {
  uint64_t sent = 0, received = 0, duplicates = 0, stalls = 0;
  double rate = 0;  // delivered messages per second
  std::optional<double> p50_us, p99_us, p999_us;
  std::optional<double> relay_cpu_us, relay_sched_us, broker_cpu_us, broker_sched_us;  // per message
  int64_t max_send_lag_ns = 0;
  bool lossless() const { return sent > 0 && received == sent; }
};

Summary Summarize(const Scenario& scenario, const std::vector<SliceResult>& slices);
// Nearest-rank percentile of sorted values; nullopt for none.
std::optional<double> Percentile(const std::vector<int64_t>& sorted, double fraction);

void PrintMarkdown(std::ostream& out, const Report& report);
// `slices_path`: one line per slice and one per scenario and path; `paths_path`: one line per path.
rc::Error WriteCsv(const std::string& slices_path, const std::string& paths_path, const Report& report);

}  // namespace e2e
