/*
 * Reduces the raw slices of a benchmark run to per-message figures and writes them as Markdown
 * tables and CSV files. Summarize turns slices into one Summary; Rounds applies it slice by slice
 * and keeps the results by scenario, path and round, so that ratios can be taken within a round
 * before SpreadOf reduces them to a median and a range. Goals judges those ratios, partly against
 * a summary CSV of an earlier run that ReadBaseline loads. A figure that could not be taken
 * travels as nullopt and drops out of the medians instead of counting as zero.
 */
#include "bench/e2e/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace e2e {

namespace {

// A missing value becomes "-", which suits the tables; the CSV writers go through Csv or test the
// value first.
std::string Fixed(std::optional<double> v, int digits = 1) {
  if (!v) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, *v);
  return buf;
}

// An absent figure leaves its field empty, so the column holds numbers or nothing.
std::string Csv(std::optional<double> v, int digits = 3) { return v ? Fixed(v, digits) : ""; }

// Keeps commas within one CSV field. The text must hold no double quote of its own, since none is
// escaped and ReadBaseline takes each one as a switch.
std::string Quoted(const std::string& s) { return '"' + s + '"'; }

// Adds up one counter over slices; any slice without it makes the sum unknown.
struct Total {
  // A negative value is the mark of a counter that could not be read. `known` tells a real sum of
  // 0 from a total to which nothing was added.
  int64_t sum = 0;
  bool known = false, missing = false;
  void Add(int64_t v) {
    if (v < 0) {
      missing = true;
      return;
    }
    sum += v;
    known = true;
  }
  // The scale converts the unit of the sum: 12,000,000 ns over 2,000 messages with scale 1e-3
  // gives 6 µs per message. Zero messages give nullopt rather than a division by zero.
  std::optional<double> PerMessage(uint64_t messages, double scale = 1.0) const {
    if (!known || missing || messages == 0) return std::nullopt;
    return static_cast<double>(sum) * scale / static_cast<double>(messages);
  }
};

// A figure of a Summary that is taken per round.
using Getter = std::optional<double> (*)(const Summary&);
// Ties the CSV key, table label, precision and getter of a figure together, so that tables, CSV
// rows and goals read the same value. The getter is a plain function pointer, so a lambda used
// here must capture nothing.
struct Figure {
  const char* key;    // in the CSV
  const char* label;  // in the tables
  int digits;
  Getter get;
};

// Summary holds the rate as a plain double that is 0 when nothing was timed, so a slice that sent
// nothing has to be turned into an absent figure here.
std::optional<double> RateOf(const Summary& s) {
  return s.sent ? std::optional<double>(s.rate) : std::nullopt;
}

const Figure kRate{"rate_msg_s", "rate msg/s", 0, RateOf};
const Figure kP50{"p50_us", "p50", 1, [](const Summary& s) { return s.p50_us; }};
const Figure kP99{"p99_us", "p99", 1, [](const Summary& s) { return s.p99_us; }};
const Figure kP999{"p999_us", "p99.9", 1, [](const Summary& s) { return s.p999_us; }};
// The main CPU figure reads the schedstat run time (relay_sched_us), which has no tick
// granularity; relay_cpu_us, despite its name matching this key, feeds kRelayCpuStat below.
// Renaming a key cuts the link to baselines already written, because ReadBaseline matches by it.
const Figure kRelayCpu{"relay_cpu_us", "relay CPU µs/msg", 2,
                       [](const Summary& s) { return s.relay_sched_us; }};
const Figure kRelayCpuStat{"relay_cpu_stat_us", "relay CPU µs/msg (stat)", 2,
                           [](const Summary& s) { return s.relay_cpu_us; }};
const Figure kVoluntary{"relay_voluntary_cs", "vol. cs/msg", 3,
                        [](const Summary& s) { return s.relay_voluntary; }};
const Figure kInvoluntary{"relay_involuntary_cs", "invol. cs/msg", 3,
                          [](const Summary& s) { return s.relay_involuntary; }};
const Figure kSyscrw{"relay_syscr_syscw", "syscr+syscw/msg", 3,
                     [](const Summary& s) { return s.relay_syscrw; }};
// Present only when each slice summarized carries an "all" count from the tracer; see Summarize.
const Figure kSyscalls{"relay_syscalls", "syscalls/msg (traced)", 3,
                       [](const Summary& s) { return s.relay_syscalls; }};
const Figure kBrokerCpu{"broker_cpu_us", "broker CPU µs/msg", 2,
                        [](const Summary& s) { return s.broker_sched_us; }};
const Figure kBrokerVoluntary{"broker_voluntary_cs", "broker vol. cs/msg", 3,
                              [](const Summary& s) { return s.broker_voluntary; }};
const Figure kPeakRss{"relay_peak_rss_kib", "relay peak RSS KiB", 0, [](const Summary& s) {
                        return s.relay_peak_rss_kib ? std::optional<double>(*s.relay_peak_rss_kib)
                                                    : std::nullopt;
                      }};

// The suffix follows the median only: a median of 1.25 between 1.10 and 1.40 with "×" gives "1.25×
// [1.10–1.40]". A single value has no range, so the brackets are left out.
std::string Cell(const std::optional<Spread>& s, int digits, const std::string& suffix = "") {
  if (!s) return "-";
  std::string text = Fixed(s->median, digits) + suffix;
  if (s->n > 1) text += " [" + Fixed(s->min, digits) + "–" + Fixed(s->max, digits) + "]";
  return text;
}

// The figures of a report by round: what every table and the goals are made of.
class Rounds {
 public:
  // Builds a grid with one optional Summary per scenario, path and round. The report is kept by
  // reference and must outlive this object, and its slices must be indexed by the same scenario
  // and path order as its lists. A negative round count is taken as 0.
  explicit Rounds(const Report& r) : report_(r) {
    per_.resize(r.scenarios.size());
    for (std::size_t si = 0; si < r.scenarios.size(); ++si) {
      per_[si].resize(r.paths.size());
      for (std::size_t pi = 0; pi < r.paths.size(); ++pi) {
        per_[si][pi].resize(static_cast<std::size_t>(std::max(r.rounds, 0)));
        if (!r.paths[pi].available && r.slices[si][pi].empty()) continue;
        for (const SliceResult& slice : r.slices[si][pi]) {
          // Rounds count from 0 here, and a slice outside the range is skipped. Should two slices
          // carry the same round, the later one replaces the earlier.
          if (slice.round >= 0 && slice.round < r.rounds)
            per_[si][pi][static_cast<std::size_t>(slice.round)] = Summarize(r.scenarios[si], {slice});
        }
      }
    }
  }

  const Report& report() const { return report_; }
  int rounds() const { return report_.rounds; }
  // One summarized slice in any scenario is enough, so a path that ran only part of the benchmark
  // still appears in the reports.
  bool Measured(std::size_t pi) const {
    for (const auto& scenario : per_)
      for (const auto& s : scenario[pi])
        if (s) return true;
    return false;
  }
  // A path is known by the first character of its name. An unmeasured one is treated as absent, so
  // the comparisons that need it are left out.
  std::optional<std::size_t> Path(char id) const {
    for (std::size_t pi = 0; pi < report_.paths.size(); ++pi)
      if (!report_.paths[pi].name.empty() && report_.paths[pi].name[0] == id && Measured(pi)) return pi;
    return std::nullopt;
  }

  // Absence has two causes, a slice that is not there and a figure that the slice lacks; both give
  // nullopt. The round is not checked and must lie in 0 to rounds() - 1.
  std::optional<double> Value(std::size_t si, std::size_t pi, int round, Getter get) const {
    const auto& s = per_[si][pi][static_cast<std::size_t>(round)];
    return s ? get(*s) : std::nullopt;
  }

  // Rounds without the figure are skipped, so a position in the result is not a round number. Two
  // such lists must not be divided element by element; Ratio pairs the values by round instead.
  std::vector<double> Values(std::size_t si, std::size_t pi, Getter get) const {
    std::vector<double> v;
    for (int r = 0; r < rounds(); ++r)
      if (auto x = Value(si, pi, r, get)) v.push_back(*x);
    return v;
  }

  // Per round: the figure of `num` over the best of `dens` in the same round (the smallest value when
  // `lower_is_better`, else the largest).
  std::vector<double> Ratio(std::size_t si, std::size_t num, const std::vector<std::size_t>& dens, Getter get,
                            bool lower_is_better) const {
    // With 6 for `num` and 10 and 8 for `dens`, a lower-is-better figure gives 6 / 8 = 0.75 for
    // that round. A round lacking any of the values, or with a denominator of 0, adds nothing.
    std::vector<double> v;
    for (int r = 0; r < rounds(); ++r) {
      auto n = Value(si, num, r, get);
      auto d = Best(si, dens, r, get, lower_is_better);
      if (n && d && *d > 0) v.push_back(*n / *d);
    }
    return v;
  }

  // With a single path the direction makes no difference, which is why callers that compare two
  // paths can pass true even for a rate. An empty list of paths gives nullopt.
  std::optional<double> Best(std::size_t si, const std::vector<std::size_t>& paths, int r, Getter get,
                             bool lower_is_better) const {
    std::optional<double> best;
    for (std::size_t pi : paths) {
      auto v = Value(si, pi, r, get);
      if (!v) return std::nullopt;  // a round counts only when every path of the comparison has it
      if (!best || (lower_is_better ? *v < *best : *v > *best)) best = v;
    }
    return best;
  }

  // Per round: the highest rate of a lossless slice, over every scenario.
  std::optional<double> Lossless(std::size_t pi, int r) const {
    // The winning scenario may differ between paths and between rounds: one path may reach its
    // best rate in a window scenario and another in an open-loop one.
    std::optional<double> best;
    for (std::size_t si = 0; si < per_.size(); ++si) {
      const auto& s = per_[si][pi][static_cast<std::size_t>(r)];
      if (s && s->lossless() && (!best || s->rate > *best)) best = s->rate;
    }
    return best;
  }
  std::vector<double> LosslessValues(std::size_t pi) const {
    std::vector<double> v;
    for (int r = 0; r < rounds(); ++r)
      if (auto x = Lossless(pi, r)) v.push_back(*x);
    return v;
  }
  // The counterpart of Ratio for rates taken across scenarios, so the best denominator is the
  // largest: 9,000 against 8,000 and 6,000 gives 1.125.
  std::vector<double> LosslessRatio(std::size_t num, const std::vector<std::size_t>& dens) const {
    std::vector<double> v;
    for (int r = 0; r < rounds(); ++r) {
      auto n = Lossless(num, r);
      std::optional<double> d;
      for (std::size_t pi : dens) {
        auto x = Lossless(pi, r);
        if (!x) {
          // Dropping the partial maximum discards the round. Otherwise `num` would be compared
          // with fewer paths in some rounds than in others.
          d.reset();
          break;
        }
        d = d ? std::max(*d, *x) : *x;
      }
      if (n && d && *d > 0) v.push_back(*n / *d);
    }
    return v;
  }

  // Per round: the peak resident set over the round's slices.
  std::vector<double> PeakRss(std::size_t pi) const {
    // Takes the maximum over the scenarios, since a peak belongs to the process and not to one
    // load. A round without a single reading is left out rather than reported as 0.
    std::vector<double> v;
    for (int r = 0; r < rounds(); ++r) {
      std::optional<double> peak;
      for (std::size_t si = 0; si < per_.size(); ++si) {
        const auto& s = per_[si][pi][static_cast<std::size_t>(r)];
        if (s && s->relay_peak_rss_kib)
          peak = std::max(peak.value_or(0), static_cast<double>(*s->relay_peak_rss_kib));
      }
      if (peak) v.push_back(*peak);
    }
    return v;
  }
  // The whole run's peak: every reading before and after the slices, and the last one.
  std::optional<int64_t> LifePeakRss(std::size_t pi) const {
    // Starts from the path's own last reading and reads the raw slices instead of the grid,
    // because the readings from before a slice are not part of a Summary. Negative readings are
    // marks of failure and are ignored.
    std::optional<int64_t> peak = report_.paths[pi].peak_rss_kib;
    for (const auto& scenario : report_.slices)
      for (const SliceResult& s : scenario[pi])
        for (int64_t v : {s.relay_peak_rss_kib, s.relay_peak_rss_before_kib})
          if (v >= 0) peak = std::max(peak.value_or(0), v);
    return peak;
  }

  // The rate must match exactly; a run without that scenario gives nullopt, and Goals then omits
  // the goals tied to it.
  std::optional<std::size_t> OpenLoop(int64_t rate) const {
    for (std::size_t si = 0; si < report_.scenarios.size(); ++si)
      if (report_.scenarios[si].kind == Scenario::Kind::kOpenLoop && report_.scenarios[si].value == rate)
        return si;
    return std::nullopt;
  }
  // Saturation: the largest window.
  std::optional<std::size_t> Saturation() const {
    // The strict comparison keeps the first of several scenarios with the same window. A run
    // without window scenarios has no saturation point.
    std::optional<std::size_t> best;
    for (std::size_t si = 0; si < report_.scenarios.size(); ++si) {
      const Scenario& s = report_.scenarios[si];
      if (s.kind == Scenario::Kind::kWindow && (!best || s.value > report_.scenarios[*best].value)) best = si;
    }
    return best;
  }
  std::vector<std::size_t> Relays() const {
    std::vector<std::size_t> v;
    for (std::size_t pi = 0; pi < report_.paths.size(); ++pi)
      if (report_.paths[pi].relay && Measured(pi)) v.push_back(pi);
    return v;
  }

 private:
  const Report& report_;
  std::vector<std::vector<std::vector<std::optional<Summary>>>> per_;  // [scenario][path][round]
};

// Holds both the printed text and the numbers behind it. `value` and `rounds` are filled by
// `judge`, so a goal decided in another way leaves them empty, and `measured` may carry more than
// the cell that Cell produces.
struct Goal {
  std::string text;
  std::string measured;  // median [min–max]
  std::string limit;
  std::optional<bool> pass;  // nullopt: not judged
  std::optional<Spread> value;
  std::string rounds;  // "k/n": rounds whose own figure meets the limit
};

// The saturation, lossless and tail goals are listed even when their paths are missing, so that
// the report shows them as not judged. The goals for 10000/s and 100/s need their scenario, and
// the one for peak memory needs B, to be listed.
std::vector<Goal> Goals(const Rounds& a) {
  std::vector<Goal> goals;
  const Report& report = a.report();
  auto A = a.Path('A'), B = a.Path('B'), C = a.Path('C'), D = a.Path('D');
  std::vector<std::size_t> mosq;  // the libmosquitto relays
  for (auto p : {C, D})
    if (p) mosq.push_back(*p);
  auto sat = a.Saturation();
  auto name = [&](std::optional<std::size_t> pi) { return pi ? report.paths[*pi].name : std::string("?"); };
  // The median decides; the count of rounds that meet the limit on their own tells how clear it is.
  auto judge = [](Goal& g, const std::vector<double>& values, int digits, double limit, bool at_most,
                  const std::string& suffix = "") {
    // Values of 0.55, 0.58 and 0.70 against at most 0.60 have a median of 0.58: the goal passes
    // with "2/3" rounds. Without values `pass` stays unset and the cell reads "-", which is no
    // failure.
    g.value = SpreadOf(values);
    g.measured = Cell(g.value, digits, suffix);
    if (!g.value) return;
    g.pass = at_most ? g.value->median <= limit : g.value->median >= limit;
    std::size_t k = 0;
    for (double v : values) k += (at_most ? v <= limit : v >= limit) ? 1 : 0;
    g.rounds = std::to_string(k) + "/" + std::to_string(values.size());
  };
  const std::string sat_label = sat ? report.scenarios[*sat].label() : "saturation";

  {
    // The limit shown and the number given to `judge` are separate, here and in the goals below,
    // so a change of a limit has to be made in both.
    Goal g{"CPU per relayed message at saturation (" + sat_label + "): B over C (TCP_NODELAY)",
           "",
           "≤ 0.60",
           std::nullopt,
           std::nullopt,
           ""};
    if (sat && B && C) judge(g, a.Ratio(*sat, *B, {*C}, kRelayCpu.get, true), 2, 0.60, true);
    goals.push_back(g);
  }
  {
    Goal g{"CPU per relayed message at saturation (" + sat_label + "): B, µs (on a quiet machine)",
           "",
           "< 8.00",
           std::nullopt,
           std::nullopt,
           ""};
    if (sat && B) judge(g, a.Values(*sat, *B, kRelayCpu.get), 2, 8.0, true);
    goals.push_back(g);
  }
  {
    Goal g{
        "Highest lossless rate: B over the better of C and D", "", "≥ 1.00", std::nullopt, std::nullopt, ""};
    // A higher rate is better, hence at_most is false: the median must reach the limit, and a
    // round counts when its own ratio does.
    if (B && !mosq.empty()) judge(g, a.LosslessRatio(*B, mosq), 2, 1.0, false);
    goals.push_back(g);
  }
  {
    Goal g{"Highest lossless rate: B over A", "", "≥ 0.48", std::nullopt, std::nullopt, ""};
    if (B && A) judge(g, a.LosslessRatio(*B, {*A}), 2, 0.48, false);
    goals.push_back(g);
  }
  // B/A no worse than the best relay's X/A in the same round is B no worse than the best relay: the
  // round's A cancels, and with it the noise of the direct path.
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    if (report.scenarios[si].kind != Scenario::Kind::kOpenLoop) continue;
    for (const Figure* f : {&kP99, &kP999}) {
      Goal g{report.scenarios[si].label() + " " + f->label +
                 ": B/A over the best relay's (the lower of C/A and D/A in the round)",
             "",
             "≤ 1.00",
             std::nullopt,
             std::nullopt,
             ""};
      // The direct path is not needed for the figure: with A at 50, B at 100 and the best relay at
      // 120, (100/50) / (120/50) equals 100/120, about 0.83. This also lets the goal be judged in
      // a run without A.
      if (B && !mosq.empty()) judge(g, a.Ratio(si, *B, mosq, f->get, true), 2, 1.0, true, "×");
      goals.push_back(g);
    }
  }
  if (auto si = a.OpenLoop(10000)) {
    Goal g{"open 10000/s p50: B/A", "", "≤ 2.00×", std::nullopt, std::nullopt, ""};
    if (A && B) judge(g, a.Ratio(*si, *B, {*A}, kP50.get, true), 2, 2.0, true, "×");
    goals.push_back(g);
  }
  if (B) {
    Goal g{"Peak RSS of B, KiB (whole run; per round in brackets)",
           "",
           "≤ 4096",
           std::nullopt,
           std::nullopt,
           ""};
    // The verdict rests on the highest reading of the whole run; the spread over the rounds is
    // only shown beside it. As `judge` is not used, the median, minimum and maximum of this goal
    // stay empty in the goals CSV.
    auto life = a.LifePeakRss(*B);
    auto rounds = SpreadOf(a.PeakRss(*B));
    if (life) {
      g.measured = std::to_string(*life) + " (" + Cell(rounds, 0) + ")";
      g.pass = *life <= 4096;
    }
    goals.push_back(g);
  }
  // Nothing added at low rates. The CPU of one message at 100/s swings by a quarter from run to run on
  // a shared machine (cold caches, idle CPUs waking up), so the run's B/C, with the unchanged
  // libmosquitto relay as the yardstick, is compared with the baseline's.
  if (auto si = a.OpenLoop(100)) {
    const std::string label = report.scenarios[*si].label();
    Goal g{"CPU per relayed message at 100/s: B over C, no worse than the baseline's (+10 %)",
           "",
           "",
           std::nullopt,
           std::nullopt,
           ""};
    if (B && C) {
      auto values = a.Ratio(*si, *B, {*C}, kRelayCpu.get, true);
      // The key has to be spelled as WriteCsv writes it: the figure with "_over_C", the scenario
      // label and the full name of B. A renamed path or a changed label therefore finds no
      // baseline.
      auto base = report.baseline.find(SummaryKey(std::string(kRelayCpu.key) + "_over_C", label, name(B)));
      auto base_us = report.baseline.find(SummaryKey(kRelayCpu.key, label, name(B)));
      // Without a baseline the ratio is still shown, but there is nothing to judge it by, so
      // `pass` stays unset and the limit column gives the reason.
      if (base == report.baseline.end()) {
        g.value = SpreadOf(values);
        g.measured = Cell(g.value, 2);
        g.limit = report.baseline_file.empty() ? "no baseline (--baseline FILE)" : "not in the baseline";
      } else {
        // A baseline ratio of 0.50 allows up to 0.55. The limit text is made here because it
        // depends on the file loaded.
        judge(g, values, 2, base->second * 1.10, true);
        g.limit = "≤ " + Fixed(base->second * 1.10, 2) + " (baseline " + Fixed(base->second, 2) + ")";
      }
      // The absolute CPU time is appended for the reader only and has no part in the verdict.
      g.measured += "; B " + Cell(SpreadOf(a.Values(*si, *B, kRelayCpu.get)), 1) + " µs";
      if (base_us != report.baseline.end()) g.measured += " (baseline " + Fixed(base_us->second, 1) + ")";
    }
    goals.push_back(g);
  }
  // An empty text means that the goal was not evaluated at all. One that was evaluated but found
  // no values already holds "-".
  for (auto& g : goals)
    if (g.measured.empty()) g.measured = "not measured";
  return goals;
}

}  // namespace

// The input must be sorted in ascending order; this is not checked.
std::optional<double> Percentile(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return std::nullopt;
  // The nearest rank is always a value that was measured, with no interpolation: for 150 values
  // and 0.99 the product 148.5 rounds up to rank 149, which is index 148. The clamp keeps the
  // index valid for a fraction of 0 and against rounding above the size.
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]);
}

// Takes its argument by value because it sorts it; the caller's list keeps its order by round.
std::optional<Spread> SpreadOf(std::vector<double> values) {
  if (values.empty()) return std::nullopt;
  std::sort(values.begin(), values.end());
  Spread s;
  s.n = values.size();
  s.min = values.front();
  s.max = values.back();
  const std::size_t mid = s.n / 2;
  // An even count averages the two middle values: 2, 4, 8 and 10 give 6. The median then need not
  // be one of the values measured.
  s.median = s.n % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
  return s;
}

// Pools the slices it is given: percentiles come from all their latencies together, and costs from
// summed counters over summed messages. Given one slice it yields the figures of a round; given
// several, the totals, which are not the medians of the rounds.
Summary Summarize(const Scenario& scenario, const std::vector<SliceResult>& slices) {
  Summary s;
  std::vector<int64_t> latencies;
  int64_t busy_ns = 0;
  Total relay_cpu, relay_sched, broker_cpu, broker_sched, voluntary, involuntary, syscrw, broker_voluntary;
  std::map<std::string, int64_t> named;
  int64_t traced_all = 0;
  // Starts false for an empty list and stays true only while each slice has an "all" row, so a
  // partly traced set yields no count that looks complete.
  bool traced = !slices.empty();
  for (const auto& slice : slices) {
    s.sent += slice.sent;
    s.received += slice.received;
    s.duplicates += slice.duplicates;
    s.stalls += slice.stalls;
    s.max_send_lag_ns = std::max(s.max_send_lag_ns, slice.max_send_lag_ns);
    latencies.insert(latencies.end(), slice.latency_ns.begin(), slice.latency_ns.end());
    // Open loop: the rate is what was offered over the sending time. Window: until the last arrival.
    int64_t end = scenario.kind == Scenario::Kind::kOpenLoop
                      ? slice.send_end_ns
                      : std::max(slice.last_rx_ns, slice.send_start_ns);
    // For a window slice in which nothing arrived after the start, the maximum above makes the
    // time 0 instead of negative, so such a slice cannot shorten the busy time of the others.
    busy_ns += end - slice.send_start_ns;
    relay_cpu.Add(slice.relay_cpu_ns);
    relay_sched.Add(slice.relay_sched_ns);
    broker_cpu.Add(slice.broker_cpu_ns);
    broker_sched.Add(slice.broker_sched_ns);
    voluntary.Add(slice.relay_voluntary);
    involuntary.Add(slice.relay_involuntary);
    // The failure mark must survive the addition: -1 and 5 would otherwise give 4, which passes
    // for a valid count.
    syscrw.Add(slice.relay_syscr < 0 || slice.relay_syscw < 0 ? -1 : slice.relay_syscr + slice.relay_syscw);
    broker_voluntary.Add(slice.broker_voluntary);
    if (slice.relay_peak_rss_kib >= 0)
      s.relay_peak_rss_kib = std::max(s.relay_peak_rss_kib.value_or(0), slice.relay_peak_rss_kib);
    bool has_all = false;
    for (const auto& c : slice.relay_syscalls) {
      // Rows for "all" and rows for named calls are kept apart, because adding both would count
      // the same call twice. Rows of several threads are summed in either case.
      if (c.syscall == "all") {
        traced_all += c.count;
        has_all = true;
      } else {
        named[c.syscall] += c.count;
      }
    }
    traced = traced && has_all;
  }
  std::sort(latencies.begin(), latencies.end());
  auto us = [](std::optional<double> ns) { return ns ? std::optional<double>(*ns / 1e3) : std::nullopt; };
  s.p50_us = us(Percentile(latencies, 0.50));
  s.p99_us = us(Percentile(latencies, 0.99));
  s.p999_us = us(Percentile(latencies, 0.999));
  // The rate counts what arrived, so losses lower it in open loop too: 5,000 received in
  // 500,000,000 ns make 10,000 per second. Without any busy time it is 0.
  s.rate = busy_ns > 0 ? static_cast<double>(s.received) * 1e9 / static_cast<double>(busy_ns) : 0;
  // Costs are divided by the messages received, not sent, so work spent on lost ones raises the
  // cost of those that arrived. The factor 1e-3 turns nanoseconds into microseconds.
  s.relay_cpu_us = relay_cpu.PerMessage(s.received, 1e-3);
  s.relay_sched_us = relay_sched.PerMessage(s.received, 1e-3);
  s.broker_cpu_us = broker_cpu.PerMessage(s.received, 1e-3);
  s.broker_sched_us = broker_sched.PerMessage(s.received, 1e-3);
  s.relay_voluntary = voluntary.PerMessage(s.received);
  s.relay_involuntary = involuntary.PerMessage(s.received);
  s.relay_syscrw = syscrw.PerMessage(s.received);
  s.broker_voluntary = broker_voluntary.PerMessage(s.received);
  if (traced && s.received > 0) {
    s.relay_syscalls = static_cast<double>(traced_all) / static_cast<double>(s.received);
    for (const auto& [k, v] : named)
      s.relay_syscalls_named[k] = static_cast<double>(v) / static_cast<double>(s.received);
  }
  return s;
}

// The single place where a key is put together; ReadBaseline stores under it and Goals looks up by
// it, so both change together.
std::string SummaryKey(const std::string& figure, const std::string& scenario, const std::string& path) {
  return figure + "|" + scenario + "|" + path;
}

// Reads a summary CSV as WriteCsv writes it, by column position and not by header name. `out` is
// not cleared: entries already there stay unless the file has the same key, and they also count in
// the test for an empty result.
rc::Error ReadBaseline(const std::string& file, std::map<std::string, double>& out) {
  std::ifstream in(file);
  if (!in) return rc::Error("cannot read " + file);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // figure,"scenario","path",median,min,max,rounds
    std::vector<std::string> f;
    std::string item;
    bool quoted = false;
    for (char c : line) {
      // Quotes are dropped and only switch the meaning of a comma: relay_cpu_us,"open,
      // slow","B",6.1 splits into four fields, the second being open, slow.
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        f.push_back(item);
        item.clear();
      } else {
        item += c;
      }
    }
    // The last field has no comma after it and must be added by hand.
    f.push_back(item);
    // A row that is too short or has no median is skipped, so its key is later reported as not in
    // the baseline instead of matching a 0.
    if (f.size() < 4 || f[3].empty()) continue;
    out[SummaryKey(f[0], f[1], f[2])] = std::atof(f[3].c_str());
  }
  if (out.empty()) return rc::Error("no figures in " + file);
  return {};
}

// Writes the sections in order, leaving out those whose paths were not measured. The tables skip
// an unmeasured path, except the per-path table, which gives it a row saying so. `report.slices`
// needs an entry for each pair of scenario and path, even an empty one.
void PrintMarkdown(std::ostream& out, const Report& report) {
  const Rounds a(report);
  const auto A = a.Path('A');
  const auto relays = a.Relays();
  out << "## End-to-end relay benchmark\n\n" << report.context << "\n\n";
  for (const auto& path : report.paths) out << "- " << path.name << ": " << path.note << "\n";
  out << "\nEvery figure is taken per round (one slice per scenario and path) and shown as the median over "
         "the rounds [min–max]; ratios are taken within each round. Latency: publish to receipt, µs (nearest "
         "rank within a slice: with fewer than 1,000 payloads in a slice its p99.9 is its maximum).\n";
  if (!report.tracer.empty()) {
    out << "\nSystem calls were traced with " << report.tracer
        << ": the relays ran slower than untraced, so their latency and CPU figures here are not the "
           "untraced ones.\n";
  }

  out << "\n### Latency and rate\n\n| scenario | path | sent | lost | " << kRate.label
      << " | p50 µs | p99 µs | "
      << "p99.9 µs |\n|---|---|--:|--:|--:|--:|--:|--:|\n";
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      if (!a.Measured(pi)) continue;
      // Counts of sent, lost and stalled are totals over all rounds and come from the pooled
      // summary; the rate and the percentiles in the same row are medians over rounds.
      Summary all = Summarize(report.scenarios[si], report.slices[si][pi]);
      out << "| " << report.scenarios[si].label() << " | " << report.paths[pi].name << " | " << all.sent
          << " | " << (all.sent - all.received)
          << (all.stalls ? " (" + std::to_string(all.stalls) + " stalls)" : "");
      for (const Figure* f : {&kRate, &kP50, &kP99, &kP999})
        out << " | " << Cell(SpreadOf(a.Values(si, pi, f->get)), f->digits);
      out << " |\n";
    }
  }

  if (A && !relays.empty()) {
    out << "\n### Ratios to A (direct), per round\n\n| scenario | figure";
    for (std::size_t pi : relays) out << " | " << report.paths[pi].name.substr(0, 1) << "/A";
    out << " |\n|---|---";
    for (std::size_t i = 0; i < relays.size(); ++i) out << "|--:";
    out << "|\n";
    for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
      std::vector<const Figure*> figures = {&kP50, &kP99, &kP999};
      // Only window scenarios get the rate as a ratio, placed before the latencies. In open loop
      // the sending schedule sets the rate, so the ratio would say little about the path.
      if (report.scenarios[si].kind == Scenario::Kind::kWindow) figures.insert(figures.begin(), &kRate);
      for (const Figure* f : figures) {
        out << "| " << report.scenarios[si].label() << " | " << f->label;
        for (std::size_t pi : relays)
          out << " | " << Cell(SpreadOf(a.Ratio(si, pi, {*A}, f->get, true)), 2, "×");
        out << " |\n";
      }
    }
  }

  if (!relays.empty()) {
    const bool traced = !report.tracer.empty();
    out << "\n### Relay cost per relayed message\n\nCPU: run time of the relay's threads "
           "(/proc/<pid>/task/*/schedstat). Context switches: voluntary (a wait that blocked) and "
           "involuntary (preempted), summed over the relay's threads (/proc/<pid>/task/*/status). "
           "syscr+syscw: /proc/<pid>/io, which counts read(2)/write(2)-style calls only: recv, send, "
           "sendmsg, epoll_wait, poll, select and futex are not in it"
        << (traced ? "; the traced count has every system call"
                   : "; run with --trace perf for every system call")
        << ".\n\n| scenario | path | " << kRelayCpu.label << " | " << kVoluntary.label << " | "
        << kInvoluntary.label << " | " << kSyscrw.label
        << (traced ? std::string(" | ") + kSyscalls.label : "") << " | " << kBrokerCpu.label << " | "
        << kBrokerVoluntary.label << " |\n|---|---|--:|--:|--:|--:|--:|--:|" << (traced ? "--:|" : "")
        << "\n";
    for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
      for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
        if (!a.Measured(pi)) continue;
        const bool relay = report.paths[pi].relay;
        out << "| " << report.scenarios[si].label() << " | " << report.paths[pi].name;
        std::vector<const Figure*> figures = {&kRelayCpu, &kVoluntary, &kInvoluntary, &kSyscrw};
        if (traced) figures.push_back(&kSyscalls);
        // A path that is no relay leaves these cells blank but keeps its row, since the broker
        // columns that follow apply to it as well. The number of cells must match the header,
        // which has one more column when traced.
        for (const Figure* f : figures)
          out << " | " << (relay ? Cell(SpreadOf(a.Values(si, pi, f->get)), f->digits) : "");
        for (const Figure* f : {&kBrokerCpu, &kBrokerVoluntary})
          out << " | " << Cell(SpreadOf(a.Values(si, pi, f->get)), f->digits);
        out << " |\n";
      }
    }

    // B's CPU against each libmosquitto relay, round by round.
    auto B = a.Path('B');
    // Collected again from the path letters, as in Goals; a libmosquitto relay that was not
    // measured gets no column.
    std::vector<std::size_t> mosq;
    for (char id : {'C', 'D'})
      if (auto p = a.Path(id)) mosq.push_back(*p);
    if (B && !mosq.empty()) {
      out << "\nRelay CPU per relayed message, B over each libmosquitto relay, per round:\n\n| scenario";
      for (std::size_t pi : mosq) out << " | B/" << report.paths[pi].name.substr(0, 1);
      out << " |\n|---";
      for (std::size_t i = 0; i < mosq.size(); ++i) out << "|--:";
      out << "|\n";
      for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
        out << "| " << report.scenarios[si].label();
        for (std::size_t pi : mosq)
          out << " | " << Cell(SpreadOf(a.Ratio(si, *B, {pi}, kRelayCpu.get, true)), 2, "×");
        out << " |\n";
      }
    }

    // B against the build it is compared with (--compare), round by round: what a change bought.
    if (auto E = a.Path('E'); B && E) {
      // For the rate a ratio above 1 favours B, while for the other figures a ratio below 1 does.
      const std::vector<const Figure*> figures = {&kRelayCpu, &kVoluntary, &kBrokerCpu, &kRate,
                                                  &kP50,      &kP99,       &kP999};
      out << "\nB over E (the compared build), per round:\n\n| scenario";
      for (const Figure* f : figures) out << " | " << f->label;
      out << " |\n|---";
      for (std::size_t i = 0; i < figures.size(); ++i) out << "|--:";
      out << "|\n";
      for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
        out << "| " << report.scenarios[si].label();
        for (const Figure* f : figures)
          out << " | " << Cell(SpreadOf(a.Ratio(si, *B, {*E}, f->get, true)), 2, "×");
        out << " |\n";
      }
      out << "\nHighest lossless rate, B over E: " << Cell(SpreadOf(a.LosslessRatio(*B, {*E})), 2, "×")
          << "\n";
    }

    // Per thread: which thread of a relay spends the time and takes the wake-ups.
    out << "\nPer relay thread, medians over rounds (threads in the order of their ids; idle ones left out). "
           "rc-steering: t0 main thread, t1 the client's io thread, t2 its delivery thread, t3 Asio's "
           "resolver thread, t4 the signal watcher; mosq_relay: t0 main thread, t1 libmosquitto's network "
           "thread.\n\n"
           "| scenario | path | thread | CPU µs/msg | vol. cs/msg | invol. cs/msg "
           "|\n|---|---|---|--:|--:|--:|\n";
    for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
      for (std::size_t pi : relays) {
        // Threads by their place in the id order, per round.
        std::vector<std::vector<double>> cpu, vol, invol;
        for (const SliceResult& s : report.slices[si][pi]) {
          if (s.received == 0) continue;
          const double n = static_cast<double>(s.received);
          for (std::size_t t = 0; t < s.relay_threads.size(); ++t) {
            // All three lists grow together, so one size test is enough for the three accesses
            // below.
            if (cpu.size() <= t) cpu.resize(t + 1), vol.resize(t + 1), invol.resize(t + 1);
            cpu[t].push_back(static_cast<double>(s.relay_threads[t].run_ns) / 1e3 / n);
            vol[t].push_back(static_cast<double>(s.relay_threads[t].voluntary) / n);
            invol[t].push_back(static_cast<double>(s.relay_threads[t].involuntary) / n);
          }
        }
        for (std::size_t t = 0; t < cpu.size(); ++t) {
          auto c = SpreadOf(cpu[t]), v = SpreadOf(vol[t]), i = SpreadOf(invol[t]);
          // The bounds are half of the last digit printed, so a thread is left out only when its
          // row would show 0.00, 0.000 and 0.000. All three must be low: a thread that uses little
          // CPU but wakes often is still listed.
          if (c && c->median < 0.005 && v && v->median < 0.0005 && i && i->median < 0.0005) continue;  // idle
          out << "| " << report.scenarios[si].label() << " | " << report.paths[pi].name << " | t" << t
              << " | " << Fixed(c ? std::optional(c->median) : std::nullopt, 2) << " | "
              << Fixed(v ? std::optional(v->median) : std::nullopt, 3) << " | "
              << Fixed(i ? std::optional(i->median) : std::nullopt, 3) << " |\n";
        }
      }
    }

    if (traced) {
      out << "\nTraced system calls per relayed message (median over rounds; those above 0.005):\n\n"
             "| scenario | path | every call | by name |\n|---|---|--:|---|\n";
      for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
        for (std::size_t pi : relays) {
          std::map<std::string, std::vector<double>> named;
          for (int r = 0; r < a.rounds(); ++r) {
            for (const SliceResult& s : report.slices[si][pi]) {
              if (s.round != r) continue;
              Summary one = Summarize(report.scenarios[si], {s});
              // A call that does not occur in a round adds no sample, so its median covers the
              // rounds in which it was seen.
              for (const auto& [k, v] : one.relay_syscalls_named) named[k].push_back(v);
            }
          }
          std::vector<std::pair<double, std::string>> order;
          for (const auto& [k, v] : named)
            if (auto s = SpreadOf(v); s && s->median > 0.005) order.push_back({s->median, k});
          // Sorting through reverse iterators puts the largest median first; equal medians are
          // ordered by name, also in reverse.
          std::sort(order.rbegin(), order.rend());
          std::string text;
          for (const auto& [v, k] : order) text += (text.empty() ? "" : ", ") + k + " " + Fixed(v, 3);
          out << "| " << report.scenarios[si].label() << " | " << report.paths[pi].name << " | "
              << Cell(SpreadOf(a.Values(si, pi, kSyscalls.get)), 3) << " | " << text << " |\n";
        }
      }
    }
  }

  // A generator that woke up late means the machine was busy: the tails of that scenario are suspect.
  std::string late;
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    if (report.scenarios[si].kind != Scenario::Kind::kOpenLoop) continue;
    int64_t worst = 0;
    std::size_t late_slices = 0, slices = 0;
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      for (const SliceResult& s : report.slices[si][pi]) {
        // Lags are in nanoseconds, so 500'000 is 0.5 ms. With a worst lag of 1,700,000 ns and 3
        // late slices among 24, the text reads "up to 1.7 ms in 3 of 24 slices". Slices of all
        // paths are counted together, since a busy machine affects them alike.
        worst = std::max(worst, s.max_send_lag_ns);
        ++slices;
        if (s.max_send_lag_ns > 500'000) ++late_slices;
      }
    }
    if (worst > 500'000)
      late += (late.empty() ? "" : ", ") + report.scenarios[si].label() + " up to " + Fixed(worst / 1e6, 1) +
              " ms in " + std::to_string(late_slices) + " of " + std::to_string(slices) + " slices";
  }
  if (!late.empty()) {
    out << "\nThe load generator fell behind its schedule by more than 0.5 ms (" << late
        << "): the machine was busy and the tails of those slices are not the relays' alone.\n";
  }

  out << "\n### Per path\n\n| path | highest lossless rate msg/s | over A | relay peak RSS KiB per round "
         "(VmHWM) | whole run | exec → first CONNECT ms (median, min–max) |\n|---|--:|--:|--:|--:|--:|\n";
  for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
    const PathInfo& path = report.paths[pi];
    if (!a.Measured(pi)) {
      out << "| " << path.name << " | not measured | | | | |\n";
      continue;
    }
    std::string connect;
    if (path.relay) {
      if (!path.connect_ns.empty()) {
        // Sorts a copy, because the report is const and its order is the one WriteCsv prints.
        std::vector<int64_t> sorted = path.connect_ns;
        std::sort(sorted.begin(), sorted.end());
        connect = Fixed(*Percentile(sorted, 0.5) / 1e6, 2) + " (" + Fixed(sorted.front() / 1e6, 2) + "–" +
                  Fixed(sorted.back() / 1e6, 2) + ", n=" + std::to_string(sorted.size()) + ")";
      } else {
        connect = path.connect_error.empty() ? "-" : "failed: " + path.connect_error;
      }
    }
    // The column "over A" stays blank for A itself, and the memory columns for a path that is no
    // relay.
    auto life = a.LifePeakRss(pi);
    out << "| " << path.name << " | " << Cell(SpreadOf(a.LosslessValues(pi)), 0) << " | "
        << (A && pi != *A ? Cell(SpreadOf(a.LosslessRatio(pi, {*A})), 2, "×") : "") << " | "
        << (path.relay ? Cell(SpreadOf(a.PeakRss(pi)), 0) : "") << " | "
        << (path.relay && life ? std::to_string(*life) : "") << " | " << connect << " |\n";
  }

  out << "\n### Goals\n\nRatios taken per round; the median decides, and \"rounds\" counts the rounds whose "
         "own "
         "figure meets the limit (on a noisy machine a verdict with a count near half of the rounds is a "
         "tie).\n\n| goal | measured: median [min–max] | limit | rounds | result |\n|---|--:|--:|--:|---|\n";
  for (const Goal& g : Goals(a)) {
    out << "| " << g.text << " | " << g.measured << " | " << g.limit << " | " << g.rounds << " | "
        << (g.pass ? (*g.pass ? "PASS" : "FAIL") : "not judged") << " |\n";
  }
}

// Writes files that share the prefix: slices, paths, threads, summary and goals, plus system calls
// when a tracer was used. Errors are looked for only at the end, so one file that cannot be opened
// does not keep the others from being written.
rc::Error WriteCsv(const std::string& prefix, const Report& report) {
  const Rounds a(report);
  const std::string slices_path = prefix + ".csv";
  std::ofstream out(slices_path);
  out << "scenario,path,round,sent,received,duplicates,stalls,rate_msg_s,p50_us,p99_us,p999_us,"
         "relay_cpu_stat_us_per_msg,relay_cpu_sched_us_per_msg,broker_cpu_stat_us_per_msg,"
         "broker_cpu_sched_us_per_msg,max_send_lag_us,relay_voluntary_cs_per_msg,relay_involuntary_cs_per_"
         "msg,"
         "relay_syscr_syscw_per_msg,relay_syscalls_traced_per_msg,broker_voluntary_cs_per_msg,"
         "relay_peak_rss_kib\n";
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    const Scenario& scenario = report.scenarios[si];
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      const auto& slices = report.slices[si][pi];
      if (slices.empty()) continue;
      // One row in the order of the header above; a new column has to be added in both at the same
      // place. The round is passed as text because the pooled row carries "all" in its stead.
      auto line = [&](const std::string& round, const Summary& s) {
        out << Quoted(scenario.label()) << ',' << Quoted(report.paths[pi].name) << ',' << round << ','
            << s.sent << ',' << s.received << ',' << s.duplicates << ',' << s.stalls << ','
            << Fixed(s.rate, 1) << ',' << Csv(s.p50_us) << ',' << Csv(s.p99_us) << ',' << Csv(s.p999_us)
            << ',' << Csv(s.relay_cpu_us) << ',' << Csv(s.relay_sched_us) << ',' << Csv(s.broker_cpu_us)
            << ',' << Csv(s.broker_sched_us) << ',' << Fixed(s.max_send_lag_ns / 1e3, 1) << ','
            << Csv(s.relay_voluntary, 4) << ',' << Csv(s.relay_involuntary, 4) << ','
            << Csv(s.relay_syscrw, 4) << ',' << Csv(s.relay_syscalls, 4) << ',' << Csv(s.broker_voluntary, 4)
            << ',' << (s.relay_peak_rss_kib ? std::to_string(*s.relay_peak_rss_kib) : "") << '\n';
      };
      // Rounds count from 0 in memory and from 1 in the files, here and in the thread and system
      // call files.
      for (const SliceResult& slice : slices)
        line(std::to_string(slice.round + 1), Summarize(scenario, {slice}));
      line("all", Summarize(scenario, slices));
    }
  }

  const std::string paths_path = prefix + "-paths.csv";
  std::ofstream paths(paths_path);
  paths << "path,measured,peak_rss_kib_whole_run,connect_ms\n";
  for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
    const PathInfo& p = report.paths[pi];
    auto life = a.LifePeakRss(pi);
    paths << Quoted(p.name) << ',' << (a.Measured(pi) ? "yes" : "no") << ','
          << (p.relay && life ? std::to_string(*life) : "") << ',';
    // All connect times share one field, separated by spaces, so the number of columns stays the
    // same however many starts were timed.
    for (std::size_t i = 0; i < p.connect_ns.size(); ++i)
      paths << (i ? " " : "") << Fixed(p.connect_ns[i] / 1e6, 3);
    paths << '\n';
  }

  const std::string threads_path = prefix + "-threads.csv";
  std::ofstream threads(threads_path);
  threads << "scenario,path,round,thread,tid,comm,received,cpu_us_per_msg,voluntary_cs_per_msg,"
             "involuntary_cs_per_msg,run_ns,voluntary_cs,involuntary_cs\n";
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      for (const SliceResult& s : report.slices[si][pi]) {
        for (std::size_t t = 0; t < s.relay_threads.size(); ++t) {
          const ThreadStats& th = s.relay_threads[t];
          // Without received messages the field is left empty. The raw counters at the end of the
          // row are written in any case, so such a slice still shows what its threads did.
          auto per = [&](double v, int digits) {
            return s.received ? Fixed(v / static_cast<double>(s.received), digits) : std::string();
          };
          threads << Quoted(report.scenarios[si].label()) << ',' << Quoted(report.paths[pi].name) << ','
                  << s.round + 1 << ",t" << t << ',' << th.tid << ',' << Quoted(th.comm) << ',' << s.received
                  << ',' << per(static_cast<double>(th.run_ns) / 1e3, 3) << ','
                  << per(static_cast<double>(th.voluntary), 4) << ','
                  << per(static_cast<double>(th.involuntary), 4) << ',' << th.run_ns << ',' << th.voluntary
                  << ',' << th.involuntary << '\n';
        }
      }
    }
  }

  if (!report.tracer.empty()) {
    std::ofstream sys(prefix + "-syscalls.csv");
    sys << "scenario,path,round,thread,syscall,count,received,per_msg\n";
    for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
      for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
        for (const SliceResult& s : report.slices[si][pi]) {
          for (const SyscallCount& c : s.relay_syscalls) {
            sys << Quoted(report.scenarios[si].label()) << ',' << Quoted(report.paths[pi].name) << ','
                << s.round + 1 << ',' << Quoted(c.thread) << ',' << c.syscall << ',' << c.count << ','
                << s.received << ','
                << (s.received ? Fixed(static_cast<double>(c.count) / static_cast<double>(s.received), 4)
                               : "")
                << '\n';
          }
        }
      }
    }
  }

  // Medians and spreads of every figure and ratio: what the tables show, and what --baseline reads.
  const std::string summary_path = prefix + "-summary.csv";
  std::ofstream summary(summary_path);
  summary << "figure,scenario,path,median,min,max,rounds\n";
  // An absent spread writes no row at all, so a later ReadBaseline finds no key instead of an
  // empty figure. The first four columns are read back by position and must keep their places.
  auto row = [&](const std::string& figure, const std::string& scenario, const std::string& path,
                 const std::optional<Spread>& s) {
    if (!s) return;
    summary << figure << ',' << Quoted(scenario) << ',' << Quoted(path) << ',' << Fixed(s->median, 4) << ','
            << Fixed(s->min, 4) << ',' << Fixed(s->max, 4) << ',' << s->n << '\n';
  };
  const auto A = a.Path('A');
  const auto relays = a.Relays();
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    const std::string label = report.scenarios[si].label();
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      if (!a.Measured(pi)) continue;
      const std::string& name = report.paths[pi].name;
      for (const Figure* f : {&kRate, &kP50, &kP99, &kP999, &kBrokerCpu, &kBrokerVoluntary})
        row(f->key, label, name, SpreadOf(a.Values(si, pi, f->get)));
      if (!report.paths[pi].relay) continue;
      for (const Figure* f :
           {&kRelayCpu, &kRelayCpuStat, &kVoluntary, &kInvoluntary, &kSyscrw, &kSyscalls, &kPeakRss})
        row(f->key, label, name, SpreadOf(a.Values(si, pi, f->get)));
      if (A) {
        for (const Figure* f : {&kRate, &kP50, &kP99, &kP999})
          row(std::string(f->key) + "_over_A", label, name, SpreadOf(a.Ratio(si, pi, {*A}, f->get, true)));
      }
      // Compares each relay with each other one in both directions. The row of B over C made here
      // is the one that Goals looks up in a baseline for the goal at 100/s.
      for (std::size_t other : relays) {
        if (other == pi) continue;
        row(std::string(kRelayCpu.key) + "_over_" + report.paths[other].name.substr(0, 1), label, name,
            SpreadOf(a.Ratio(si, pi, {other}, kRelayCpu.get, true)));
      }
    }
  }
  for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
    if (!a.Measured(pi)) continue;
    const std::string& name = report.paths[pi].name;
    // These figures span all scenarios, so the scenario field is empty and their keys have nothing
    // between the two bars.
    row("lossless_rate_msg_s", "", name, SpreadOf(a.LosslessValues(pi)));
    if (A && pi != *A) row("lossless_rate_over_A", "", name, SpreadOf(a.LosslessRatio(pi, {*A})));
    if (report.paths[pi].relay) {
      row("peak_rss_kib_per_round", "", name, SpreadOf(a.PeakRss(pi)));
      // The whole run has one peak, so the median, minimum and maximum are the same number and the
      // count of rounds is 1.
      if (auto life = a.LifePeakRss(pi))
        row("peak_rss_kib_whole_run", "", name, Spread{double(*life), double(*life), double(*life), 1});
    }
  }

  const std::string goals_path = prefix + "-goals.csv";
  std::ofstream goals(goals_path);
  goals << "goal,median,min,max,measured,limit,rounds_meeting_limit,result\n";
  // Goals is computed from this function's own Rounds, yet agrees with the Markdown table because
  // both derive from the same report.
  for (const Goal& g : Goals(a)) {
    goals << Quoted(g.text) << ',' << (g.value ? Fixed(g.value->median, 4) : "") << ','
          << (g.value ? Fixed(g.value->min, 4) : "") << ',' << (g.value ? Fixed(g.value->max, 4) : "") << ','
          << Quoted(g.measured) << ',' << Quoted(g.limit) << ',' << g.rounds << ','
          << (g.pass ? (*g.pass ? "PASS" : "FAIL") : "not judged") << '\n';
  }

  // A stream that could not be opened stays in its failed state, so testing after the writing is
  // enough. The error names the first failed file in this order.
  for (const auto& [stream, file] : {std::pair<std::ofstream*, std::string>{&out, slices_path},
                                     {&paths, paths_path},
                                     {&threads, threads_path},
                                     {&summary, summary_path},
                                     {&goals, goals_path}}) {
    if (!*stream) return rc::Error("cannot write " + file);
  }
  return {};
}

}  // namespace e2e
