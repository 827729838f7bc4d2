/*
 * Flattens a finished run into rows of one results file, each labelled by scenario, path, round
 * and figure, with the labels that do not apply left empty. WriteResults drives it in a fixed
 * order: facts about the run, then each path, then each scenario and path slice by slice, followed
 * by latency percentiles over the rounds together. Counters become per-message figures on the way,
 * and a figure that was not measured gets no row instead of a zero. Medians over the rounds are
 * not computed here.
 */
#include "bench/e2e/results.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "tests/support/results.hpp"

namespace e2e {

namespace {

// A per-message figure of one slice from a counter delta (-1: not measured).
std::optional<double> PerMessage(int64_t delta, uint64_t received, double scale = 1.0) {
  // Zero received messages would mean a division by zero, so such a slice has no per-message
  // figure at all.
  if (delta < 0 || received == 0) return std::nullopt;
  // With scale 1e-3 a nanosecond counter becomes microseconds: 5,000,000 ns over 1000 messages
  // gives 5 us/msg.
  return static_cast<double>(delta) * scale / static_cast<double>(received);
}

// Delivered messages per second: open loop over the sending time, window until the last arrival.
double Rate(const Scenario& scenario, const SliceResult& s) {
  // The max keeps the end from falling before the start when nothing arrived; the busy time is
  // then 0 and so is the rate.
  const int64_t end =
      scenario.kind == Scenario::Kind::kOpenLoop ? s.send_end_ns : std::max(s.last_rx_ns, s.send_start_ns);
  // Times are in nanoseconds, hence the 1e9 below: 2000 messages in 500,000,000 ns give 4000
  // msg/s.
  const int64_t busy = end - s.send_start_ns;
  return busy > 0 ? static_cast<double>(s.received) * 1e9 / static_cast<double>(busy) : 0;
}

// Binds the scenario, path and round once, so that callers pass only figure, value and unit. It
// holds a reference to the results file, which must outlive it. A round of nullopt marks rows that
// cover all the rounds.
class Writer {
 public:
  Writer(testsupport::ResultsFile& out, std::string scenario, std::string path, std::optional<int> round)
      : out_(out), scenario_(std::move(scenario)), path_(std::move(path)), round_(round) {}
  void operator()(const std::string& figure, std::optional<double> value, const std::string& unit) {
    // An empty optional drops the row, which lets callers pass PerMessage results straight in
    // without testing them.
    if (value) out_.Add(scenario_, path_, round_, figure, *value, unit);
  }

 private:
  testsupport::ResultsFile& out_;
  std::string scenario_, path_;
  std::optional<int> round_;
};

// Takes the samples by value because it sorts them, leaving the slice's own order untouched.
// Without samples Percentile returns nullopt and no row is written.
void WriteLatency(Writer& add, std::vector<int64_t> latency_ns, const std::string& suffix) {
  std::sort(latency_ns.begin(), latency_ns.end());
  // The first pair is spelled out so that the element type can be deduced; the braced ones after
  // it convert to that type. Fraction 1.0 selects the last rank, the maximum.
  for (const auto& [figure, fraction] :
       {std::pair{"p50_us", 0.50}, {"p90_us", 0.90}, {"p99_us", 0.99}, {"p999_us", 0.999}, {"max_us", 1.0}}) {
    if (auto ns = Percentile(latency_ns, fraction)) add(figure + suffix, *ns / 1e3, "us");
  }
}

void WriteSlice(testsupport::ResultsFile& out, const Scenario& scenario, const PathInfo& path,
                const SliceResult& s) {
  // Rounds count from 0 in memory and from 1 in the file.
  Writer add(out, scenario.label(), path.name, s.round + 1);
  const uint64_t n = s.received;
  add("sent", static_cast<double>(s.sent), "count");
  add("received", static_cast<double>(s.received), "count");
  add("duplicates", static_cast<double>(s.duplicates), "count");
  add("stalls", static_cast<double>(s.stalls), "count");
  // A slice that sent nothing has no rate row, while one that sent but received nothing gets a
  // rate of 0.
  if (s.sent > 0) add("rate_msg_s", Rate(scenario, s), "msg/s");
  WriteLatency(add, s.latency_ns, "");
  add("max_send_lag_us", static_cast<double>(s.max_send_lag_ns) / 1e3, "us");
  // The plain CPU figure comes from the sched counter and the _stat one from the cpu counter; the
  // relay rows below pair up the same way.
  add("broker_cpu_us", PerMessage(s.broker_sched_ns, n, 1e-3), "us/msg");
  add("broker_cpu_stat_us", PerMessage(s.broker_cpu_ns, n, 1e-3), "us/msg");
  add("broker_voluntary_cs", PerMessage(s.broker_voluntary, n), "switches/msg");
  if (!path.relay) return;
  add("relay_cpu_us", PerMessage(s.relay_sched_ns, n, 1e-3), "us/msg");
  add("relay_cpu_stat_us", PerMessage(s.relay_cpu_ns, n, 1e-3), "us/msg");
  add("relay_voluntary_cs", PerMessage(s.relay_voluntary, n), "switches/msg");
  add("relay_involuntary_cs", PerMessage(s.relay_involuntary, n), "switches/msg");
  // Both counters are tested before adding, since the -1 of an unmeasured one would vanish in the
  // sum: -1 + 500 looks like a valid 499.
  if (s.relay_syscr >= 0 && s.relay_syscw >= 0)
    add("relay_syscr_syscw", PerMessage(s.relay_syscr + s.relay_syscw, n), "calls/msg");
  if (s.relay_peak_rss_kib >= 0) add("relay_peak_rss_kib", static_cast<double>(s.relay_peak_rss_kib), "KiB");
  // Threads by their place in the id order: t0 is the main thread.
  for (std::size_t t = 0; t < s.relay_threads.size() && n > 0; ++t) {
    const ThreadStats& th = s.relay_threads[t];
    const std::string id = ":t" + std::to_string(t);
    add("relay_thread_cpu_us" + id, PerMessage(th.run_ns, n, 1e-3), "us/msg");
    add("relay_thread_voluntary_cs" + id, PerMessage(th.voluntary, n), "switches/msg");
    add("relay_thread_involuntary_cs" + id, PerMessage(th.involuntary, n), "switches/msg");
  }
  // Traced system calls, over every thread: in all, and by name.
  std::map<std::string, int64_t> named;
  // The "all" entries are filed under the empty name, which keeps them apart from the named calls
  // and turns into the plain relay_syscalls row. Adding with += merges the entries of different
  // threads for the same call.
  for (const SyscallCount& c : s.relay_syscalls) named[c.syscall == "all" ? "" : c.syscall] += c.count;
  for (const auto& [name, count] : named)
    add(name.empty() ? "relay_syscalls" : "relay_syscalls:" + name, PerMessage(count, n), "calls/msg");
}

// The index pi selects both the path and its slices, so every scenario in run.slices needs an
// entry for each path, even an empty one.
void WritePath(testsupport::ResultsFile& out, const Run& run, std::size_t pi) {
  const PathInfo& p = run.paths[pi];
  out.AddText("", p.name, "note", p.note);
  // One row per connection attempt, unaggregated.
  for (int64_t ns : p.connect_ns)
    out.Add("", p.name, std::nullopt, "connect_ms", static_cast<double>(ns) / 1e6, "ms");
  if (!p.connect_error.empty()) out.AddText("", p.name, "connect_error", p.connect_error);
  if (!p.relay) return;
  // The whole run's peak: every reading before and after the slices, and the last one.
  std::optional<int64_t> peak = p.peak_rss_kib;
  for (const auto& scenario : run.slices)
    for (const SliceResult& s : scenario[pi])
      for (int64_t v : {s.relay_peak_rss_kib, s.relay_peak_rss_before_kib})
        if (v >= 0) peak = std::max(peak.value_or(0), v);
  if (peak) out.Add("", p.name, std::nullopt, "peak_rss_kib", static_cast<double>(*peak), "KiB");
  // The moment of the reading goes into the scenario column, so the idle and after-load rows of a
  // path stay distinct under the same figure names.
  for (const auto& [when, memory] : {std::pair{"idle", p.memory_idle}, {"after load", p.memory_after_load}}) {
    if (!memory) continue;
    out.Add(when, p.name, std::nullopt, "rss_kib", static_cast<double>(memory->rss_kib), "KiB");
    out.Add(when, p.name, std::nullopt, "pss_kib", static_cast<double>(memory->pss_kib), "KiB");
    out.Add(when, p.name, std::nullopt, "private_kib", static_cast<double>(memory->private_kib), "KiB");
  }
}

}  // namespace

// The input must already be sorted ascending; it is not checked here.
std::optional<double> Percentile(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return std::nullopt;
  // Rounding up gives the nearest rank, counted from 1: for 5 values and 0.5, 2.5 becomes 3, the
  // middle value. The clamp keeps fraction 0 from giving rank 0, which would index before the
  // first element.
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]);
}

rc::Error WriteResults(const std::string& file, const Run& run) {
  testsupport::ResultsFile out(file);
  if (!out.ok()) return rc::Error("cannot write " + file);
  const RunContext& c = run.context;
  out.AddText("", "", "broker", c.broker);
  out.Add("", "", std::nullopt, "rounds", c.rounds, "count");
  out.Add("", "", std::nullopt, "slice_s", c.slice_s, "s");
  out.Add("", "", std::nullopt, "cpus_online", static_cast<double>(c.cpus_online), "count");
  out.Add("", "", std::nullopt, "cpus_usable", static_cast<double>(c.cpus_usable), "count");
  out.AddText("", "", "cpu_model", c.cpu_model);
  out.AddText("", "", "load_at_start", c.load_at_start);
  out.AddText("", "", "load_at_end", c.load_at_end);
  if (!c.tracer.empty()) out.AddText("", "", "tracer", c.tracer);
  out.Add("", "", std::nullopt, "interrupted", c.interrupted ? 1 : 0, "count");
  if (c.min_payloads > 0)
    out.Add("", "", std::nullopt, "min_payloads", static_cast<double>(c.min_payloads), "count");
  out.AddText("", "", "conditions", c.conditions);
  if (c.load_threads > 0) {
    out.Add("", "", std::nullopt, "load_threads", c.load_threads, "count");
    out.AddText("", "", "load_kind", c.load_kind);
    // The memory size is written only for the "stream" kind of load.
    if (c.load_kind == "stream")
      out.Add("", "", std::nullopt, "load_mib", static_cast<double>(c.load_mib), "MiB");
    out.AddText("", "", "load_cpus", c.load_cpus);
  }
  if (c.realtime_priority > 0) {
    out.Add("", "", std::nullopt, "realtime_priority", c.realtime_priority, "count");
    out.AddText("", "", "realtime_rttime_ms", c.rttime);
    out.AddText("", "", "realtime_broker_rttime_ms", c.broker_rttime);
    out.AddText("", "", "rc_steering_scheduling", c.rc_steering_scheduling);
  }
  out.AddText("", "", "rt_throttling", c.rt_throttling);

  for (std::size_t pi = 0; pi < run.paths.size(); ++pi) WritePath(out, run, pi);
  for (std::size_t si = 0; si < run.scenarios.size(); ++si) {
    for (std::size_t pi = 0; pi < run.paths.size(); ++pi) {
      const auto& slices = run.slices[si][pi];
      // A path without slices in this scenario gets no rows for it, pooled ones included.
      if (slices.empty()) continue;
      std::vector<int64_t> pooled;
      for (const SliceResult& s : slices) {
        WriteSlice(out, run.scenarios[si], run.paths[pi], s);
        // Pooling weighs every payload equally, so a round with more payloads counts for more.
        // With 500 payloads a slice's p999 is rank 500, simply its maximum; three such rounds
        // pooled give rank 1499 of 1500.
        pooled.insert(pooled.end(), s.latency_ns.begin(), s.latency_ns.end());
      }
      // Every round's payloads together: a finer tail than one slice has.
      Writer add(out, run.scenarios[si].label(), run.paths[pi].name, std::nullopt);
      WriteLatency(add, std::move(pooled), "_pooled");
    }
  }
  // Success is reported only after Close returns an empty string, so callers must check the result
  // even though the file opened.
  if (std::string err = out.Close(); !err.empty()) return rc::Error(err);
  return {};
}

}  // namespace e2e
