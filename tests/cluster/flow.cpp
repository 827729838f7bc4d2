#include "tests/cluster/flow.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "tests/cluster/flow_results.hpp"

namespace cluster {

using namespace std::chrono_literals;

namespace {

// The number of "<stem>:<n>", or nullopt.
std::optional<long> Number(std::string_view payload, std::string_view stem) {
  if (payload.size() <= stem.size() + 1 || payload.substr(0, stem.size()) != stem ||
      payload[stem.size()] != ':')
    return std::nullopt;
  long n = 0;
  for (char c : payload.substr(stem.size() + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// ---- Flow

Flow::Flow(Peer& publisher, Topics topics, double hz)
    : publisher_(publisher),
      topics_(std::move(topics)),
      period_(std::chrono::nanoseconds(static_cast<long long>(1e9 / hz))) {}

Flow::~Flow() { Stop(); }

void Flow::Start() {
  running_ = true;
  thread_ = std::thread([this] {
    const auto start = Clock::now();
    for (long n = 0; running_; ++n) {
      const std::string number = std::to_string(n);
      const auto now = Clock::now();
      const bool sent = !publisher_.Publish(topics_.rc, "rc:" + number);
      publisher_.Publish(topics_.tf, "tf:" + number);
      {
        std::lock_guard lock(mu_);
        sent_.push_back(sent ? std::optional(now) : std::nullopt);
      }
      std::this_thread::sleep_until(start + (n + 1) * period_);
    }
  });
}

void Flow::Stop() {
  running_ = false;
  if (thread_.joinable()) thread_.join();
}

std::vector<std::optional<Clock::time_point>> Flow::sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

bool WaitForwarding(Peer& publisher, Peer& output, const Topics& topics, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (int k = 0; Clock::now() < deadline; ++k) {
    const std::string probe = "probe:" + std::to_string(k);
    publisher.Publish(topics.rc, probe);
    if (output.WaitFor([&](std::string_view p) { return p == probe; }, 300ms)) {
      // One publisher and one service connection keep the order: earlier probes are in or lost by now.
      output.clear();
      return true;
    }
  }
  return false;
}

bool Drain(Peer& publisher, Peer& output, const Topics& topics, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (int k = 0; Clock::now() < deadline; ++k) {
    const std::string marker = "end:" + std::to_string(k);
    publisher.Publish(topics.rc, marker);
    if (output.WaitFor([&](std::string_view p) { return p == marker; }, 500ms)) return true;
  }
  return false;
}

// ---- Analysis

Outcome Analyse(const std::vector<std::optional<Clock::time_point>>& sent,
                const std::vector<Received>& output, const std::vector<Fault>& faults) {
  Outcome o;
  for (const auto& s : sent) o.sent += s.has_value();
  std::vector<std::pair<long, Clock::time_point>> rc;  // number, arrival
  std::set<long> seen;
  long highest = -1;
  for (const Received& a : output) {
    if (Number(a.payload, "tf")) {
      ++o.misrouted;
      continue;
    }
    const auto n = Number(a.payload, "rc");
    if (!n) continue;  // probes and markers
    if (!seen.insert(*n).second) {
      ++o.duplicated;
      continue;
    }
    if (*n < highest) {
      // In flight at a fault or sent during it, and out only after its end: held by a node that was
      // frozen (it delivers what it took in while frozen once it is let go), not reordered by the
      // service.
      const auto sent_at = *n >= 0 && static_cast<std::size_t>(*n) < sent.size() ? sent[*n] : std::nullopt;
      const bool held = sent_at && std::any_of(faults.begin(), faults.end(), [&](const Fault& f) {
                          return *sent_at >= f.at - 1s && *sent_at <= f.until && a.at > f.until;
                        });
      if (held) {
        ++o.late;
        o.late_max_ms = std::max(o.late_max_ms, Ms(a.at - *sent_at));
      } else {
        ++o.reordered;
      }
    }
    highest = std::max(highest, *n);
    rc.emplace_back(*n, a.at);
  }
  o.received = static_cast<int>(rc.size());
  std::vector<double> latency;
  for (const auto& [n, at] : rc) {
    if (n >= 0 && static_cast<std::size_t>(n) < sent.size() && sent[n]) latency.push_back(Ms(at - *sent[n]));
  }
  if (!latency.empty()) {
    std::sort(latency.begin(), latency.end());
    o.latency_p50_ms = latency[latency.size() / 2];
    o.latency_p99_ms = latency[std::min(latency.size() - 1, latency.size() * 99 / 100)];
    o.latency_max_ms = latency.back();
  }

  // For each fault: the longest pause between consecutive arrivals that ends after the fault and not
  // after the end of its window (the first arrival after that end, when none came before), and the
  // arrival that ends it. The window ends at the fault's end or with the last payload sent, whichever
  // is first; a silence from the last arrival to that end is a pause too, ended by the next arrival, or
  // by none: then forwarding did not resume.
  std::optional<Clock::time_point> last_sent;
  for (const auto& s : sent) {
    if (s) last_sent = std::max(last_sent.value_or(*s), *s);
  }
  std::vector<std::pair<Clock::time_point, Clock::time_point>> in_flight;  // per fault: sent in this span
  for (const Fault& f : faults) {
    FaultEffect e{f.name};
    const Clock::time_point end = last_sent ? std::min(f.until, *last_sent) : f.until;
    Clock::time_point resumed = end;
    std::optional<Clock::time_point> previous, next;  // the last arrival up to `end`, the first after it
    bool any = false;
    for (const auto& [n, at] : rc) {
      if (at > f.at && previous && (at <= end || !any)) {
        any = true;
        const double gap = Ms(at - *previous);
        if (gap > e.gap_ms) {
          e.gap_ms = gap;
          e.resume_ms = Ms(at - f.at);
          resumed = at;
        }
      }
      if (at > end) {
        next = at;
        break;
      }
      previous = at;
    }
    if (previous && end > std::max(*previous, f.at)) {
      const double silence = Ms(end - *previous);
      if (silence > e.gap_ms) {
        e.gap_ms = silence;
        e.resume_ms = next ? Ms(*next - f.at) : -1;
        resumed = next.value_or(end);
      }
    }
    in_flight.emplace_back(f.at - 1s, resumed);
    o.faults.push_back(e);
  }
  for (std::size_t n = 0; n < sent.size(); ++n) {
    if (!sent[n] || seen.count(static_cast<long>(n))) continue;
    ++o.lost;
    bool explained = false;
    for (std::size_t i = 0; i < faults.size(); ++i) {
      if (*sent[n] >= in_flight[i].first && *sent[n] <= in_flight[i].second) {
        ++o.faults[i].lost;
        explained = true;
        break;
      }
    }
    if (!explained) ++o.lost_outside_faults;
  }
  if (const char* dir = std::getenv("RC_RESULTS_DIR"); dir && *dir) RecordForwardedRate(dir, output, faults);
  return o;
}

std::string Outcome::Describe() const {
  std::ostringstream s;
  s << "sent " << sent << ", received " << received << ", lost " << lost << " (" << lost_outside_faults
    << " outside the faults), duplicated " << duplicated << ", reordered " << reordered << ", misrouted "
    << misrouted << ", out late after a fault's end " << late << " (at most " << late_max_ms
    << " ms after sent)"
    << ", latency p50 " << latency_p50_ms << " ms, p99 " << latency_p99_ms << " ms, max " << latency_max_ms
    << " ms";
  for (const FaultEffect& f : faults) {
    s << "\n  " << f.name << ": ";
    if (f.resume_ms < 0) {
      s << "did not resume, silent for " << f.gap_ms << " ms at the end";
    } else {
      s << "resumed after " << f.resume_ms << " ms, longest pause " << f.gap_ms << " ms";
    }
    s << ", lost " << f.lost;
  }
  return s.str();
}

}  // namespace cluster
