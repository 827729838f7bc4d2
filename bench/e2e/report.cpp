#include "bench/e2e/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace e2e {

namespace {

std::string Fixed(std::optional<double> v, int digits = 1) {
  if (!v) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", digits, *v);
  return buf;
}

std::string Ratio(std::optional<double> num, std::optional<double> den) {
  if (!num || !den || *den <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f×", *num / *den);
  return buf;
}

std::optional<double> PerMessage(int64_t total_ns, bool measured, uint64_t messages) {
  if (!measured || messages == 0) return std::nullopt;
  return static_cast<double>(total_ns) / 1e3 / static_cast<double>(messages);
}

std::string Csv(std::optional<double> v) { return v ? Fixed(v, 3) : ""; }

}  // namespace

std::optional<double> Percentile(const std::vector<int64_t>& sorted, double fraction) {
  if (sorted.empty()) return std::nullopt;
  auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return static_cast<double>(sorted[rank - 1]);
}

Summary Summarize(const Scenario& scenario, const std::vector<SliceResult>& slices) {
  Summary s;
  std::vector<int64_t> latencies;
  int64_t busy_ns = 0;
  int64_t relay_cpu = 0, relay_sched = 0, broker_cpu = 0, broker_sched = 0;
  bool has_relay_cpu = !slices.empty(), has_relay_sched = !slices.empty();
  bool has_broker_cpu = !slices.empty(), has_broker_sched = !slices.empty();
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
    busy_ns += end - slice.send_start_ns;
    has_relay_cpu = has_relay_cpu && slice.relay_cpu_ns >= 0;
    has_relay_sched = has_relay_sched && slice.relay_sched_ns >= 0;
    has_broker_cpu = has_broker_cpu && slice.broker_cpu_ns >= 0;
    has_broker_sched = has_broker_sched && slice.broker_sched_ns >= 0;
    relay_cpu += slice.relay_cpu_ns;
    relay_sched += slice.relay_sched_ns;
    broker_cpu += slice.broker_cpu_ns;
    broker_sched += slice.broker_sched_ns;
  }
  std::sort(latencies.begin(), latencies.end());
  auto us = [](std::optional<double> ns) { return ns ? std::optional<double>(*ns / 1e3) : std::nullopt; };
  s.p50_us = us(Percentile(latencies, 0.50));
  s.p99_us = us(Percentile(latencies, 0.99));
  s.p999_us = us(Percentile(latencies, 0.999));
  s.rate = busy_ns > 0 ? static_cast<double>(s.received) * 1e9 / static_cast<double>(busy_ns) : 0;
  s.relay_cpu_us = PerMessage(relay_cpu, has_relay_cpu, s.received);
  s.relay_sched_us = PerMessage(relay_sched, has_relay_sched, s.received);
  s.broker_cpu_us = PerMessage(broker_cpu, has_broker_cpu, s.received);
  s.broker_sched_us = PerMessage(broker_sched, has_broker_sched, s.received);
  return s;
}

void PrintMarkdown(std::ostream& out, const Report& report) {
  out << "## End-to-end relay benchmark\n\n" << report.context << "\n\n";
  for (const auto& path : report.paths) {
    out << "- " << path.name << ": " << path.note << "\n";
  }
  out << "\nLatency: publish to receipt, µs. Ratios: this path over A (direct) in the same scenario. "
         "CPU per delivered message, from /proc/<pid>/stat (utime+stime, clock ticks) and from "
         "/proc/<pid>/task/*/schedstat (ns).\n\n";
  out << "| scenario | path | sent | lost | rate msg/s | p50 | p99 | p99.9 | p50 / A | p99 / A "
         "| relay CPU µs/msg (stat) | relay CPU µs/msg (schedstat) | broker CPU µs/msg (schedstat) |\n";
  out << "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|\n";
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    const Scenario& scenario = report.scenarios[si];
    std::optional<Summary> direct;
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      const PathInfo& path = report.paths[pi];
      if (!path.available) continue;
      Summary s = Summarize(scenario, report.slices[si][pi]);
      if (!path.relay && !direct) direct = s;
      bool ratio = path.relay && direct;
      out << "| " << scenario.label() << " | " << path.name << " | " << s.sent << " | "
          << (s.sent - s.received) << (s.stalls ? " (" + std::to_string(s.stalls) + " stalls)" : "") << " | "
          << Fixed(s.rate, 0) << " | " << Fixed(s.p50_us) << " | " << Fixed(s.p99_us) << " | "
          << Fixed(s.p999_us) << " | " << (ratio ? Ratio(s.p50_us, direct->p50_us) : "") << " | "
          << (ratio ? Ratio(s.p99_us, direct->p99_us) : "") << " | "
          << (path.relay ? Fixed(s.relay_cpu_us, 2) : "") << " | "
          << (path.relay ? Fixed(s.relay_sched_us, 2) : "") << " | " << Fixed(s.broker_sched_us, 2) << " |\n";
    }
  }

  // A generator that woke up late means the machine was busy: the tails of that scenario are suspect.
  std::string late;
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    if (report.scenarios[si].kind != Scenario::Kind::kOpenLoop) continue;
    int64_t worst = 0;
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      if (report.paths[pi].available)
        worst = std::max(worst, Summarize(report.scenarios[si], report.slices[si][pi]).max_send_lag_ns);
    }
    if (worst > 500'000)
      late += (late.empty() ? "" : ", ") + report.scenarios[si].label() + " up to " + Fixed(worst / 1e6, 1) +
              " ms";
  }
  if (!late.empty()) {
    out << "\nThe load generator fell behind its schedule (" << late
        << "): the machine was busy and the tails there are not the relays' alone.\n";
  }

  out << "\n| path | highest lossless rate msg/s | relay peak RSS KiB (VmHWM) | exec → first CONNECT ms "
         "(median, min–max) |\n";
  out << "|---|--:|--:|--:|\n";
  for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
    const PathInfo& path = report.paths[pi];
    if (!path.available) {
      out << "| " << path.name << " | not measured | | |\n";
      continue;
    }
    double best = 0;
    std::string best_at = "none lossless";
    for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
      Summary s = Summarize(report.scenarios[si], report.slices[si][pi]);
      if (s.lossless() && s.rate > best) {
        best = s.rate;
        best_at = report.scenarios[si].label();
      }
    }
    std::string connect = "";
    if (path.relay) {
      if (!path.connect_ns.empty()) {
        std::vector<int64_t> sorted = path.connect_ns;
        std::sort(sorted.begin(), sorted.end());
        connect = Fixed(*Percentile(sorted, 0.5) / 1e6, 2) + " (" + Fixed(sorted.front() / 1e6, 2) + "–" +
                  Fixed(sorted.back() / 1e6, 2) + ", n=" + std::to_string(sorted.size()) + ")";
      } else {
        connect = path.connect_error.empty() ? "-" : "failed: " + path.connect_error;
      }
    }
    out << "| " << path.name << " | " << (best > 0 ? Fixed(best, 0) + " (" + best_at + ")" : best_at) << " | "
        << (path.relay && path.peak_rss_kib ? std::to_string(*path.peak_rss_kib) : "") << " | " << connect
        << " |\n";
  }
}

rc::Error WriteCsv(const std::string& slices_path, const std::string& paths_path, const Report& report) {
  std::ofstream out(slices_path);
  out << "scenario,path,round,sent,received,duplicates,stalls,rate_msg_s,p50_us,p99_us,p999_us,"
         "relay_cpu_stat_us_per_msg,relay_cpu_sched_us_per_msg,broker_cpu_stat_us_per_msg,"
         "broker_cpu_sched_us_per_msg,max_send_lag_us\n";
  for (std::size_t si = 0; si < report.scenarios.size(); ++si) {
    const Scenario& scenario = report.scenarios[si];
    for (std::size_t pi = 0; pi < report.paths.size(); ++pi) {
      if (!report.paths[pi].available) continue;
      const auto& slices = report.slices[si][pi];
      auto line = [&](const std::string& round, const Summary& s) {
        out << '"' << scenario.label() << "\",\"" << report.paths[pi].name << "\"," << round << ',' << s.sent
            << ',' << s.received << ',' << s.duplicates << ',' << s.stalls << ',' << Fixed(s.rate, 1) << ','
            << Csv(s.p50_us) << ',' << Csv(s.p99_us) << ',' << Csv(s.p999_us) << ',' << Csv(s.relay_cpu_us)
            << ',' << Csv(s.relay_sched_us) << ',' << Csv(s.broker_cpu_us) << ',' << Csv(s.broker_sched_us)
            << ',' << Fixed(s.max_send_lag_ns / 1e3, 1) << '\n';
      };
      for (std::size_t r = 0; r < slices.size(); ++r)
        line(std::to_string(r + 1), Summarize(scenario, {slices[r]}));
      line("all", Summarize(scenario, slices));
    }
  }
  std::ofstream paths(paths_path);
  paths << "path,measured,peak_rss_kib,connect_ms\n";
  for (const auto& p : report.paths) {
    paths << '"' << p.name << "\"," << (p.available ? "yes" : "no") << ','
          << (p.peak_rss_kib ? std::to_string(*p.peak_rss_kib) : "") << ',';
    for (std::size_t i = 0; i < p.connect_ns.size(); ++i)
      paths << (i ? " " : "") << Fixed(p.connect_ns[i] / 1e6, 3);
    paths << '\n';
  }
  if (!out) return rc::Error("cannot write " + slices_path);
  if (!paths) return rc::Error("cannot write " + paths_path);
  return {};
}

}  // namespace e2e
