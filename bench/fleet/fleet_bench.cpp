// bench/fleet/fleet_bench.cpp: a fleet of rc-steering instances on one broker, and the loss of a broker
// node. Each instance has its own client id and topics (fleet/<i>/...) and gets radio-command steering
// at a fixed rate; one libmosquitto publisher sends it all and one libmosquitto subscriber takes every
// output (fleet/+/steering). After a warm-up one broker fails: on the RabbitMQ cluster behind HAProxy,
// a node is killed (SIGKILL) --kills N times, then frozen (SIGSTOP, and SIGCONT after --freeze-for
// seconds) --freezes N times, each fault with a fresh fleet (so that round robin puts a third of it on
// the node) and the node running again in between; on mosquitto alone, the broker is killed and started
// again at once. Reported per fault, apart for the instances on the node that failed and for those on
// the healthy nodes: the pause of each until its forwarding resumed (the distribution), the instances
// left deaf (nothing forwarded after the fault, or forwarding again and then silent to the end, or no
// end marker forwarded after the flow stopped), the payloads lost, the total output rate before and
// after, and what the cluster kept of each instance (one connection, one queue with one consumer and
// the three bindings of its inputs); from the surviving nodes' logs, when each of them had deleted the
// failed node's queues and how long that took, and when the instances hit had their new connection
// accepted by a node; over all kills and over all freezes, the deaf instances of each fault and the
// distribution of the pauses of both populations. With --healthy S the fleet runs S seconds on the
// cluster with no fault instead, and the nodes HAProxy marked down meanwhile are counted. All of it, with
// the forwarded rate of some of the instances hit around the fault, goes to one results file
// (tests/support/results.hpp), from which scripts/bench-report makes the tables and the plot. Every
// process it starts dies with it. Run by scripts/bench-fleet; `fleet_bench --help` lists the settings.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flags/flag_set.hpp"
#include "tests/cluster/flow.hpp"
#include "tests/cluster/flow_results.hpp"
#include "tests/cluster/rabbitmq_cluster.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/results.hpp"

namespace {

using namespace std::chrono_literals;
using cluster::Clock;
using cluster::Ms;

struct Settings {
  std::string rc_steering = RC_STEERING_BINARY;
  std::string haproxy_config = RC_HAPROXY_CONFIG;
  std::int64_t instances = 48;  // 16 on each of three nodes
  double hz = 50;
  std::int64_t nodes = 3;
  double warmup_s = 10;    // of steady flow before the fault, the "before" rate measured over it
  double after_s = 20;     // of flow after the fault (after the thaw), the "after" rate over its second half
  std::int64_t kills = 1;  // of a RabbitMQ node, each with a fresh fleet
  std::int64_t freezes = 0;  // of a RabbitMQ node, after the kills, each with a fresh fleet
  double freeze_s = 20;      // how long a node stays frozen
  double healthy_s = 0;      // > 0: no fault, the fleet runs this long on a healthy cluster
  std::int64_t net_ticktime_s = cluster::ClusterOptions{}.net_ticktime_s;
  std::int64_t net_setuptime_s = cluster::ClusterOptions{}.net_setuptime_s;
  std::int64_t credit = cluster::ClusterOptions{}.credit;
  bool mirrored = false;  // the subscription queues mirrored on every node (not the README's advice)
  bool rabbitmq = true, mosquitto = true;
  std::string results = "fleet-results.csv";
  std::string logs;             // where the cluster's logs are kept, if anywhere
  std::string rabbitmq_config;  // more lines for the nodes' rabbitmq.conf
  std::string advanced_config;  // more settings for their advanced.config
  std::string rabbit_config;    // more of the rabbit application's settings there
};

struct Row {
  std::string broker, fault;
  // hit: the instances on the node that failed (all of them on mosquitto alone) that forwarded again;
  // deaf: instances, on any node, that did not (see Measure)
  // retrying: instances that did not forward their end marker but logged failed resubscriptions since
  // the fault (still connecting again: slow, not silent)
  int instances = 0, on_node = 0, hit = 0, deaf = 0, retrying = 0;
  double gap_median = 0, gap_max = 0, resume_median = 0, resume_max = 0;
  int lost = 0, lost_max = 0, duplicated = 0, reordered = 0;
  double rate_in_before = 0, rate_before = 0, rate_after = 0;
  std::string note;
  std::vector<double> gaps;                // the pause of each instance hit
  std::vector<double> healthy_gaps;        // the longest pause of each instance on a healthy node
  std::vector<double> healthy_gap_starts;  // when those longer than 100 ms began, ms after the fault
  std::vector<double> thaw_gaps;           // after a freeze: each instance's longest pause after the thaw
  double longest_silence = 0;              // of any instance
  double cleanup_ended = -1;  // after a node kill: when the survivors' clean-up of its queues ended, ms
  double accepted_median = -1, after_accepted_median = -1;  // see ReconnectionsOf
  std::pair<double, double> clearing{-1, -1};               // see ClearingOf
  std::vector<std::pair<int, double>> resumed;   // instance hit, ms from the fault to its first output after
  std::vector<std::pair<int, double>> connacks;  // instance hit, ms from the fault to its next CONNACK
  double connack_median = -1;
  // Per instance plotted: its forwarded rate in 100 ms bins (seconds from the fault, messages per second).
  std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> forwarded;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The value at quantile `q` (0 to 1) of `v`, sorted here; 0 for none.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// A fault as it struck: its name, when, and which instances were on the node it hit (empty: all).
struct Strike {
  std::string name;
  Clock::time_point at;
  std::vector<bool> on_node;
  // A freeze: when the node was let go. The pauses are then those up to this moment, and those after
  // it are reported apart (the node let go deletes the other nodes' queues; the cars are cut).
  std::optional<Clock::time_point> thawed;
};

// One notification socket for the whole fleet: each instance's "STATUS=connected to ..." line (sent at
// its CONNACK) with the time it arrived and the sender's process id (SO_PASSCRED), and its last status
// line, on a thread of its own. Thread-safety: Connected() from any thread.
class ConnackListener {
 public:
  explicit ConnackListener(std::string path) : path_(std::move(path)) {
    sockaddr_un addr{};
    if (path_.size() >= sizeof addr.sun_path) return;
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, path_.size());
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      return;
    }
    thread_ = std::thread([this] { Read(); });
  }
  ~ConnackListener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // The last status line of process `pid` ("connected to ...", "reconnecting to ...").
  std::string LastStatus(pid_t pid) const {
    std::lock_guard lock(mu_);
    const auto it = last_.find(pid);
    return it == last_.end() ? "" : it->second;
  }
  // The first CONNACK of process `pid` at or after `from`.
  std::optional<Clock::time_point> Connected(pid_t pid, Clock::time_point from) const {
    std::lock_guard lock(mu_);
    const auto it = connected_.find(pid);
    if (it == connected_.end()) return std::nullopt;
    for (const auto t : it->second)
      if (t >= from) return t;
    return std::nullopt;
  }

 private:
  void Read() {
    char buf[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      iovec iov{buf, sizeof buf};
      msghdr m{};
      m.msg_iov = &iov;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
      if (n <= 0) continue;
      const auto at = Clock::now();
      const cmsghdr* c = CMSG_FIRSTHDR(&m);
      if (!c || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
      ucred cred{};
      std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
      const std::string_view text(buf, static_cast<std::size_t>(n));
      const auto status = text.find("STATUS=");
      if (status == std::string_view::npos) continue;
      std::lock_guard lock(mu_);
      const auto end = text.find('\n', status);
      last_[cred.pid] =
          std::string(text.substr(status + 7, end == std::string_view::npos ? end : end - status - 7));
      if (text.find("STATUS=connected to ") != std::string_view::npos) connected_[cred.pid].push_back(at);
    }
  }

  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::map<pid_t, std::vector<Clock::time_point>> connected_;
  std::map<pid_t, std::string> last_;
  std::thread thread_;
};

// The fleet against one broker: start, warm up, fault, measure. Thread-safety: one thread.
class Fleet {
 public:
  Fleet(const Settings& s, std::string dir) : s_(s), dir_(std::move(dir)), connacks_(dir_ + "/notify.sock") {}

  std::string Start(std::uint16_t service_port, std::uint16_t publisher_port, std::uint16_t output_port) {
    for (int i = 0; i < s_.instances; ++i) {
      const auto t = cluster::Topics::Under("fleet/" + std::to_string(i));
      topics_.push_back(t);
      std::vector<std::string> argv = {s_.rc_steering,
                                       "-mqtt-broker",
                                       "tcp://127.0.0.1:" + std::to_string(service_port),
                                       "-mqtt-client-id",
                                       "fleet-" + std::to_string(i),
                                       "-mqtt-topic-steering",
                                       t.steering,
                                       "-mqtt-topic-drive-mode",
                                       t.drive_mode,
                                       "-mqtt-topic-rc-steering",
                                       t.rc,
                                       "-mqtt-topic-tf-steering",
                                       t.tf};
      services_.push_back(std::make_unique<testsupport::ChildProcess>(testsupport::ServerOptions(
          s_.rc_steering, std::move(argv), {"PATH=/usr/bin:/bin", "NOTIFY_SOCKET=" + connacks_.path()},
          dir_ + "/fleet-" + std::to_string(i) + ".log")));
      if (!services_.back()->ok()) return services_.back()->spawn_error();
      // A fleet's cars do not all start in the same second: 50 a second.
      if (i % 50 == 49) std::this_thread::sleep_for(1s);
    }
    if (rc::Error e = output_.Connect("127.0.0.1", output_port)) return "output: " + e.message();
    if (rc::Error e = output_.Subscribe("fleet/+/steering")) return "output: " + e.message();
    if (rc::Error e = publisher_.Connect("127.0.0.1", publisher_port)) return "publisher: " + e.message();
    for (int i = 0; i < s_.instances; ++i) {
      if (!cluster::WaitForwarding(publisher_, output_, topics_[i], 60s)) {
        return "instance " + std::to_string(i) +
               " forwards nothing: " + testsupport::ReadFile(dir_ + "/fleet-" + std::to_string(i) + ".log");
      }
    }
    output_.clear();
    for (int i = 0; i < s_.instances; ++i)
      flows_.push_back(std::make_unique<cluster::Flow>(publisher_, topics_[i], s_.hz));
    for (auto& f : flows_) f->Start();
    return {};
  }

  // `fault` injects the fault and says how it struck.
  Row Measure(const std::string& broker, const std::function<Strike()>& fault) {
    Row row;
    row.broker = broker;
    row.instances = static_cast<int>(s_.instances);
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s_.warmup_s));
    const Strike strike = fault();
    const auto at = strike.at;
    // A car whose resubscription fails (no SUBACK within 30 s, say) logs it and connects again: it is
    // not deaf but slow, and says so. Its failures so far, to tell those after the fault.
    std::vector<std::size_t> failures_before(s_.instances);
    for (int i = 0; i < s_.instances; ++i) failures_before[i] = ResubscriptionFailures(i);
    row.fault = strike.name;
    std::this_thread::sleep_for(std::chrono::duration<double>(s_.after_s));
    const auto end = Clock::now();
    for (auto& f : flows_) f->Stop();
    // Long enough for a car whose reconnection was held as long as a slow clean-up lasted: its CONNACK
    // comes at the latest 30 s after its CONNECT.
    const std::vector<bool> drained = DrainAll(60s);

    // Split the output by instance.
    std::map<std::string, int> index;
    for (int i = 0; i < s_.instances; ++i) index[topics_[i].steering] = i;
    std::vector<std::vector<testsupport::Received>> per(s_.instances);
    long before = 0, after = 0, sent_before = 0;
    const auto after_from =
        end - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.after_s / 2));
    for (auto& a : output_.received()) {
      auto it = index.find(a.topic);
      if (it == index.end()) continue;
      if (a.at >= started + 1s && a.at < at) ++before;
      if (a.at >= after_from && a.at < end) ++after;
      per[it->second].push_back(std::move(a));
    }
    std::vector<double> resumes;
    int plotted = 0;
    for (int i = 0; i < s_.instances; ++i) {
      const bool on_node = strike.on_node.empty() || strike.on_node[i];
      row.on_node += on_node;
      const auto sent = flows_[i]->sent();
      for (const auto& t : sent) sent_before += t && *t >= started + 1s && *t < at;
      std::vector<cluster::Fault> windows = {{row.fault, at, strike.thawed.value_or(end)}};
      if (strike.thawed) windows.push_back({"let go", *strike.thawed, end});
      const auto o = cluster::Analyse(sent, per[i], windows);
      if (strike.thawed) row.thaw_gaps.push_back(o.faults.back().gap_ms);
      row.duplicated += o.duplicated;
      row.reordered += o.reordered;
      row.lost += o.lost;
      auto f = o.faults.front();
      // Deaf: its end marker did not come out (nothing forwarded after the fault, or forwarding again
      // for a while and then no more: its new queue deleted under it by a late clean-up, say). One
      // silent to the end of the window that forwarded its marker was only slow: its pause lasted until
      // its first output after the fault.
      const bool retrying =
          !drained[i] && (ResubscriptionFailures(i) > failures_before[i] ||
                          connacks_.LastStatus(services_[i]->pid()).rfind("connected", 0) != 0);
      const bool deaf = !drained[i] && !retrying;
      row.retrying += retrying;
      if (!deaf && f.resume_ms < 0) {
        for (const auto& a : per[i]) {
          if (a.at <= at) continue;
          f.resume_ms = f.gap_ms = Ms(a.at - at);
          break;
        }
      }
      // Plotted: the first few instances on the node, and every other one that went deaf or paused.
      if (deaf || retrying || (on_node && plotted < 16) || (!on_node && f.gap_ms > 100)) {
        plotted += on_node;
        row.forwarded.emplace_back("car " + std::to_string(i),
                                   cluster::ForwardedRate(per[i], at, at - 2s, end, 100ms));
      }
      if (retrying) {
        std::cerr
            << "   instance " << i << (on_node ? " (on the node)" : " (on a healthy node)")
            << " did not forward its end marker, and is connecting again (its resubscriptions failed, or its "
               "status: "
            << connacks_.LastStatus(services_[i]->pid()) << ")\n";
      } else if (deaf) {
        ++row.deaf;
        std::cerr << "   instance " << i << (on_node ? " (on the node)" : " (on a healthy node)")
                  << (f.resume_ms >= 0 ? " forwarded again after the fault, then nothing"
                                       : " forwarded nothing after the fault")
                  << "; its end marker never came out; its log:\n"
                  << testsupport::Tail(testsupport::ReadFile(dir_ + "/fleet-" + std::to_string(i) + ".log"),
                                       1500);
      } else if (on_node) {
        ++row.hit;
        row.gaps.push_back(f.gap_ms);
        resumes.push_back(f.resume_ms);
        row.resumed.emplace_back(i, f.resume_ms);
        if (const auto connack = connacks_.Connected(services_[i]->pid(), at))
          row.connacks.emplace_back(i, Ms(*connack - at));
        row.lost_max = std::max(row.lost_max, o.lost);
      } else {
        row.healthy_gaps.push_back(f.gap_ms);
        if (f.gap_ms > 100) row.healthy_gap_starts.push_back(f.resume_ms - f.gap_ms);
      }
      row.longest_silence = std::max(row.longest_silence, f.gap_ms);
    }
    row.gap_median = Median(row.gaps);
    row.gap_max = Quantile(row.gaps, 1);
    row.resume_median = Median(resumes);
    row.resume_max = Quantile(resumes, 1);
    const double before_s = Ms(at - (started + 1s)) / 1000, after_s = Ms(end - after_from) / 1000;
    row.rate_in_before = static_cast<double>(sent_before) / before_s;
    row.rate_before = static_cast<double>(before) / before_s;
    row.rate_after = static_cast<double>(after) / after_s;
    return row;
  }

  // Connects the output subscriber again where it is (its queue may be gone; see the freezes).
  void RenewOutput() {
    if (rc::Error e = output_.MoveTo("127.0.0.1", output_.port()))
      std::cerr << "   renewing the output subscriber: " << e.message() << "\n";
  }

 private:
  std::size_t ResubscriptionFailures(int i) const {
    return testsupport::CountOf(testsupport::ReadFile(dir_ + "/fleet-" + std::to_string(i) + ".log"),
                                "unable to register callback");
  }

  // Sends "end:<k>" markers to every instance whose marker has not come out yet, every 500 ms, for at
  // most `timeout`: which ones forwarded theirs (every payload sent before has arrived or is lost).
  std::vector<bool> DrainAll(std::chrono::milliseconds timeout) {
    std::vector<bool> drained(s_.instances, false);
    std::map<std::string, int> index;
    for (int i = 0; i < s_.instances; ++i) index[topics_[i].steering] = i;
    std::size_t scanned = 0;
    int left = static_cast<int>(s_.instances);
    const auto deadline = Clock::now() + timeout;
    for (int k = 0; left > 0 && Clock::now() < deadline; ++k) {
      const std::string marker = "end:" + std::to_string(k);
      for (int i = 0; i < s_.instances; ++i)
        if (!drained[i]) publisher_.Publish(topics_[i].rc, marker);
      output_.WaitUntil(
          [&](const std::vector<testsupport::Received>& all) {
            for (; scanned < all.size(); ++scanned) {
              if (all[scanned].payload.rfind("end:", 0) != 0) continue;
              const auto it = index.find(all[scanned].topic);
              if (it != index.end() && !drained[it->second]) drained[it->second] = true, --left;
            }
            return left == 0;
          },
          500ms);
    }
    return drained;
  }

  const Settings& s_;
  std::string dir_;
  std::vector<cluster::Topics> topics_;
  std::vector<std::unique_ptr<testsupport::ChildProcess>> services_;
  testsupport::Peer output_{"fleet-output"}, publisher_{"fleet-publisher"};
  std::vector<std::unique_ptr<cluster::Flow>> flows_;
  ConnackListener connacks_;
};

// The 1-, 5- and 15-minute load averages, as /proc/loadavg has them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

bool Write(const std::vector<Row>& rows, const Settings& s, const std::string& load_at_start) {
  testsupport::ResultsFile out(s.results);
  std::ostringstream setup;
  setup << s.instances << " rc-steering instances, " << s.hz << " Hz each; " << s.warmup_s
        << " s before the fault, " << (s.healthy_s > 0 ? s.healthy_s : s.after_s)
        << " s after (the after rate over its second half)";
  out.AddText("", "", "title", "Fleet benchmark");
  out.AddText("", "", "setup", setup.str());
  if (s.rabbitmq) {
    std::string conf = s.rabbitmq_config;
    std::replace(conf.begin(), conf.end(), '\n', ';');
    out.AddText("", "", "cluster",
                "net_ticktime " + std::to_string(s.net_ticktime_s) + " s, net_setuptime " +
                    std::to_string(s.net_setuptime_s) + " s, credit_flow_default_credit " +
                    (s.credit > 0 ? std::to_string(s.credit) : std::string("400 (default)")) +
                    ", HAProxy configuration " + s.haproxy_config +
                    (conf.empty() ? "" : "; more rabbitmq.conf: " + conf) +
                    (s.advanced_config.empty() ? "" : "; more advanced.config: " + s.advanced_config) +
                    (s.rabbit_config.empty() ? "" : "; more rabbit settings: " + s.rabbit_config));
  }
  out.AddText("", "", "machine",
              std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online; load average " + load_at_start +
                  " at the start, " + LoadAverage() + " at the end");
  std::map<std::string, int> seen;
  for (const Row& r : rows) seen[r.broker]++;
  std::map<std::string, int> nth;
  for (const Row& r : rows) {
    // A broker faulted several times (--kills, --freezes) has a scenario per fault.
    const std::string scenario =
        seen[r.broker] > 1 ? r.broker + ", fault " + std::to_string(++nth[r.broker]) : r.broker;
    auto add = [&](const std::string& figure, double value, const std::string& unit) {
      out.Add(scenario, "", std::nullopt, figure, value, unit);
    };
    out.AddText(scenario, "", "fault", r.fault);
    add("instances", r.instances, "count");
    add("instances_on_node", r.on_node, "count");
    add("instances_paused", r.hit, "count");
    add("deaf", r.deaf, "count");
    add("retrying_at_the_end", r.retrying, "count");
    add("pause_median", r.gap_median, "ms");
    add("pause_max", r.gap_max, "ms");
    add("resumed_after_median", r.resume_median, "ms");
    add("resumed_after_max", r.resume_max, "ms");
    if (!r.healthy_gaps.empty()) {
      add("healthy_pause_median", Median(r.healthy_gaps), "ms");
      add("healthy_pause_max", Quantile(r.healthy_gaps, 1), "ms");
      add("healthy_paused_over_100ms",
          static_cast<double>(
              std::count_if(r.healthy_gaps.begin(), r.healthy_gaps.end(), [](double g) { return g > 100; })),
          "count");
      if (!r.healthy_gap_starts.empty()) {
        add("healthy_pauses_began_min", Quantile(r.healthy_gap_starts, 0), "ms");
        add("healthy_pauses_began_median", Quantile(r.healthy_gap_starts, 0.5), "ms");
        add("healthy_pauses_began_max", Quantile(r.healthy_gap_starts, 1), "ms");
      }
    }
    if (!r.thaw_gaps.empty()) {
      add("after_the_thaw_pause_median", Median(r.thaw_gaps), "ms");
      add("after_the_thaw_pause_max", Quantile(r.thaw_gaps, 1), "ms");
    }
    if (r.cleanup_ended >= 0) add("cleanup_ended", r.cleanup_ended, "ms");
    if (r.clearing.first >= 0) {
      add("agent_clearing_from", r.clearing.first, "ms");
      add("agent_clearing_until", r.clearing.second, "ms");
    }
    if (r.accepted_median >= 0) {
      add("reconnection_accepted_median", r.accepted_median, "ms");
      add("first_output_after_accepted_median", r.after_accepted_median, "ms");
      if (r.connack_median >= 0) add("connack_median", r.connack_median, "ms");
    }
    add("lost", r.lost, "count");
    add("lost_max_per_instance", r.lost_max, "count");
    add("duplicated", r.duplicated, "count");
    add("reordered", r.reordered, "count");
    add("input_rate_before", r.rate_in_before, "msg/s");
    add("output_rate_before", r.rate_before, "msg/s");
    add("output_rate_after", r.rate_after, "msg/s");
    if (!r.note.empty()) out.AddText(scenario, "", "note", r.note);
    out.Add(scenario, "", std::nullopt, "fault_at", 1, "count", 0.0);  // the fault, at 0 s
    for (const auto& [car, series] : r.forwarded)
      for (const auto& [t, rate] : series)
        out.Add(scenario, car, std::nullopt, "forwarded_rate", rate, "msg/s", t);
  }
  // Over the kills, and over the freezes, of the cluster: the deaf instances of each fault, how long the
  // instances on the node paused, and how long those on the healthy nodes did.
  for (const std::string kind : {"killed", "frozen"}) {
    std::vector<double> gaps, healthy;
    std::string deaf, retrying, cleanups, clearing, cluster;
    double cleanup_max = -1;
    int faults = 0, with_deaf = 0;
    for (const Row& r : rows) {
      if (r.broker.rfind("RabbitMQ", 0) != 0 || r.fault.find(kind) == std::string::npos) continue;
      cluster = r.broker;
      ++faults;
      with_deaf += r.deaf > 0;
      deaf += (deaf.empty() ? "" : " ") + std::to_string(r.deaf);
      retrying += (retrying.empty() ? "" : " ") + std::to_string(r.retrying);
      cleanups += (cleanups.empty() ? "" : " ") + std::to_string(std::lround(r.cleanup_ended));
      clearing += (clearing.empty() ? "" : " ") + std::to_string(std::lround(r.clearing.second));
      cleanup_max = std::max(cleanup_max, r.cleanup_ended);
      gaps.insert(gaps.end(), r.gaps.begin(), r.gaps.end());
      healthy.insert(healthy.end(), r.healthy_gaps.begin(), r.healthy_gaps.end());
    }
    if (faults == 0) continue;
    const std::string scenario = cluster + (kind == "killed" ? ", over all kills" : ", over all freezes");
    auto add = [&](const std::string& figure, double value, const std::string& unit) {
      out.Add(scenario, "", std::nullopt, figure, value, unit);
    };
    add("faults", faults, "count");
    add("faults_with_deaf_instances", with_deaf, "count");
    add("instances_paused", static_cast<double>(gaps.size()), "count");
    add("pause_min", Quantile(gaps, 0), "ms");
    add("pause_median", Quantile(gaps, 0.5), "ms");
    add("pause_p90", Quantile(gaps, 0.9), "ms");
    add("pause_p99", Quantile(gaps, 0.99), "ms");
    add("pause_max", Quantile(gaps, 1), "ms");
    add("healthy_instances", static_cast<double>(healthy.size()), "count");
    add("healthy_pause_median", Quantile(healthy, 0.5), "ms");
    add("healthy_pause_p99", Quantile(healthy, 0.99), "ms");
    add("healthy_pause_max", Quantile(healthy, 1), "ms");
    add("healthy_paused_over_100ms",
        static_cast<double>(std::count_if(healthy.begin(), healthy.end(), [](double g) { return g > 100; })),
        "count");
    add("cleanup_ended_max", cleanup_max, "ms");
    out.AddText(scenario, "", "deaf_instances_per_fault", deaf);
    out.AddText(scenario, "", "retrying_at_the_end_per_fault", retrying);
    out.AddText(scenario, "", "cleanup_ended_per_fault_ms", cleanups);
    out.AddText(scenario, "", "agent_clear_again_per_fault_ms", clearing);
  }
  if (std::string err = out.Close(); !err.empty()) {
    std::cerr << "fleet_bench: " << err << "\n";
    return false;
  }
  std::cerr << "fleet_bench: results in " << s.results << "\n";
  return true;
}

// What the cluster kept of each instance: its connection, and its queue with one consumer and the
// bindings of its three input topics.
std::string SessionsKept(cluster::RabbitCluster& c, const Settings& s, int via) {
  const auto connections = c.Ctl(
      via, {"--timeout", "80", "list_mqtt_connections", "client_id", "port", "--formatter", "json"}, 90s);
  const auto queues =
      c.Ctl(via, {"--timeout", "80", "list_queues", "name", "consumers", "--formatter", "json"}, 90s);
  const auto bindings = c.Ctl(via,
                              {"--timeout", "80", "list_bindings", "source_name", "destination_name",
                               "routing_key", "--formatter", "json"},
                              90s);
  if (!connections.ok || !queues.ok || !bindings.ok)
    return "the cluster's listing failed: " + connections.error + queues.error + bindings.error;
  int whole = 0;
  std::string broken;
  for (int i = 0; i < s.instances; ++i) {
    const std::string id = "fleet-" + std::to_string(i);
    const auto conns = cluster::ParseConnectionPorts(connections.output, id);
    const auto qs = cluster::ParseQueueConsumers(queues.output, id);
    const auto bound = cluster::ParseTopicBindings(bindings.output, id);
    if (conns.size() == 1 && qs.size() == 1 && qs.front() == 1 && bound == 3) {
      ++whole;
    } else {
      broken += " " + std::to_string(i) + " (" + std::to_string(conns.size()) + " connections, " +
                std::to_string(qs.size()) + " queues, " + std::to_string(bound) + " bindings)";
    }
  }
  return std::to_string(whole) + " of " + std::to_string(s.instances) +
         " instances with one connection and one consumer queue with its three bindings afterwards" +
         (broken.empty() ? "" : ":" + broken);
}

// When a node wrote a line of its log: "2026-12-30 19:46:41.841425+00:00 [info] ..." (UTC).
std::optional<std::chrono::system_clock::time_point> LineTime(const std::string& line) {
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%ld", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &micros) != 7) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(micros);
}

// Calls `f(line, node, kill, ms)` for each line of a surviving node's log that contains `marker`, with
// the kill before it (an index into `kills`) and the ms since that kill; lines before the first kill
// are skipped.
void ForEachLineAfterKill(const cluster::RabbitCluster& c, int killed,
                          const std::vector<std::chrono::system_clock::time_point>& kills,
                          const std::string& marker,
                          const std::function<void(const std::string&, int, std::size_t, double)>& f) {
  for (int node = 0; node < c.size(); ++node) {
    if (node == killed) continue;
    std::istringstream in(c.Logs(node));
    for (std::string line; std::getline(in, line);) {
      if (line.find(marker) == std::string::npos) continue;
      const auto at = LineTime(line);
      if (!at) continue;
      for (std::size_t k = kills.size(); k-- > 0;) {
        if (kills[k] <= *at) {
          f(line, node, k, std::chrono::duration<double, std::milli>(*at - kills[k]).count());
          break;
        }
      }
    }
  }
}

// Each surviving node's clean-up of the killed node's transient queues (its clients' subscription
// queues), after each kill, from the survivors' log lines "N transient queues from an old incarnation of
// node <killed> deleted in S s": the latest end in ms after the kill (-1: none), and each one as
// "<ms after the kill> ms (N on node <n>, in <ms> ms)". A car whose new queue is declared between one
// survivor's delete of its name and another's can lose it.
struct Cleanups {
  std::vector<double> ended;
  std::vector<std::string> each;
};

Cleanups CleanupsOf(const cluster::RabbitCluster& c, int killed,
                    const std::vector<std::chrono::system_clock::time_point>& kills) {
  Cleanups out{std::vector<double>(kills.size(), -1), std::vector<std::string>(kills.size())};
  const std::string marker = " transient queues from an old incarnation of node " + c.node_name(killed);
  ForEachLineAfterKill(
      c, killed, kills, marker, [&](const std::string& line, int node, std::size_t k, double ms) {
        const auto m = line.find(marker);
        const auto in_at = line.find(" deleted in ", m);
        if (in_at == std::string::npos) return;
        const auto count_from = line.find_last_of(' ', m - 1) + 1;
        out.ended[k] = std::max(out.ended[k], ms);
        out.each[k] += (out.each[k].empty() ? "" : ", ") + std::to_string(std::lround(ms)) + " ms (" +
                       line.substr(count_from, m - count_from) + " on node " + std::to_string(node + 1) +
                       ", in " + std::to_string(std::lround(1000 * std::atof(line.c_str() + in_at + 12))) +
                       " ms)";
      });
  return out;
}

// For each kill, when each instance's first connection after it was accepted by a surviving node
// (its log line "accepting MQTT connection ... client id: fleet-<i>"), in ms after the kill: instance ->
// ms. A fresh fleet connects after each kill's measurement, so only the first line after a kill counts.
std::vector<std::map<int, double>> ReconnectionsOf(
    const cluster::RabbitCluster& c, int killed,
    const std::vector<std::chrono::system_clock::time_point>& kills) {
  std::vector<std::map<int, double>> out(kills.size());
  const std::string id = "client id: fleet-";
  ForEachLineAfterKill(c, killed, kills, "accepting MQTT connection ",
                       [&](const std::string& line, int, std::size_t k, double ms) {
                         const auto i = line.find(id);
                         if (i == std::string::npos) return;
                         auto [it, added] = out[k].emplace(std::atoi(line.c_str() + i + id.size()), ms);
                         if (!added) it->second = std::min(it->second, ms);
                       });
  return out;
}

// When the hold agent said "clearing" after each fault, and "clear" again, in ms after the fault (its
// log's lines "<time> clearing <nodes>" and "<time> clear"): -1 when it did not.
std::vector<std::pair<double, double>> ClearingOf(
    const cluster::RabbitCluster& c, const std::vector<std::chrono::system_clock::time_point>& faults) {
  std::vector<std::pair<double, double>> out(faults.size(), {-1, -1});
  std::istringstream in(c.AgentLog());
  for (std::string line; std::getline(in, line);) {
    const auto at = LineTime(line);
    if (!at) continue;
    const bool clearing = line.find(" clearing ") != std::string::npos;
    for (std::size_t k = faults.size(); k-- > 0;) {
      if (faults[k] > *at) continue;
      const double ms = std::chrono::duration<double, std::milli>(*at - faults[k]).count();
      if (clearing && out[k].first < 0) out[k].first = ms;
      if (!clearing && out[k].first >= 0 && out[k].second < 0) out[k].second = ms;
      break;
    }
  }
  return out;
}

// The node (0-based) that accepted each instance's latest connection, from the nodes' log lines
// "accepting MQTT connection ... client id: fleet-<i>"; -1 when none did. (rabbitmqctl's listing of the
// connections fails on a busy cluster: it asks every connection.)
std::vector<int> NodesOfInstances(const cluster::RabbitCluster& c, int instances) {
  std::vector<int> node(instances, -1);
  std::vector<std::chrono::system_clock::time_point> latest(instances);
  const std::string id = "client id: fleet-";
  for (int n = 0; n < c.size(); ++n) {
    std::istringstream in(c.Logs(n));
    for (std::string line; std::getline(in, line);) {
      if (line.find("accepting MQTT connection ") == std::string::npos) continue;
      const auto i = line.find(id);
      const auto at = LineTime(line);
      if (i == std::string::npos || !at) continue;
      const int car = std::atoi(line.c_str() + i + id.size());
      if (car < 0 || car >= instances || (node[car] >= 0 && latest[car] > *at)) continue;
      node[car] = n;
      latest[car] = *at;
    }
  }
  return node;
}

// Keeps the cluster's logs in `to`, if not empty.
void KeepLogs(const cluster::RabbitCluster& c, const std::string& to) {
  if (to.empty()) return;
  c.KeepLogs(to);
  std::cerr << "   the nodes', HAProxy's and the instances' logs are in " << to << "\n";
}

// HAProxy's lines that mark a server down or up.
int StateChanges(const std::string& log) {
  return static_cast<int>(testsupport::CountOf(log, " is DOWN") + testsupport::CountOf(log, " is UP"));
}

std::vector<Row> RunRabbitmq(const Settings& s, bool& failed) {
  std::vector<Row> rows;
  std::cerr << "== RabbitMQ: " << s.nodes << " nodes and HAProxy\n";
  cluster::ClusterOptions options;
  options.nodes = s.nodes;
  options.haproxy_config = s.haproxy_config;
  options.net_ticktime_s = s.net_ticktime_s;
  options.net_setuptime_s = s.net_setuptime_s;
  options.credit = static_cast<int>(s.credit);
  options.extra_config = s.rabbitmq_config;
  options.extra_advanced_config = s.advanced_config;
  options.extra_rabbit_config = s.rabbit_config;
  if (s.mirrored) options.policies = {cluster::ClusterOptions::SubscriptionMirroring()};
  const auto t0 = Clock::now();
  cluster::RabbitCluster c(options);
  if (!c.ok()) {
    std::cerr << "fleet_bench: the cluster did not start: " << c.error() << "\n";
    failed = true;
    return rows;
  }
  std::cerr << "   started in " << Ms(Clock::now() - t0) / 1000 << " s\n";
  const std::string broker = "RabbitMQ " + std::to_string(s.nodes) + " nodes + HAProxy";
  // The node killed is the first; the publisher and the output are on the others, so that the figures
  // are the services'.
  const int via = 1 % s.nodes;
  if (s.healthy_s > 0) {
    Settings healthy = s;
    healthy.after_s = s.healthy_s;
    Fleet fleet(healthy, c.dir());
    if (auto e = fleet.Start(c.front_port(), c.mqtt_port(via), c.mqtt_port(2 % s.nodes)); !e.empty()) {
      std::cerr << "fleet_bench: " << e << "\n";
      failed = true;
      return rows;
    }
    std::cerr << "   " << s.instances << " instances forwarding; " << s.healthy_s << " s with no fault\n";
    const int changes_before = StateChanges(c.HaproxyLog());
    Row row = fleet.Measure(broker, [&] {
      return Strike{"none, " + std::to_string(static_cast<int>(s.healthy_s)) + " s healthy",
                    Clock::now(),
                    {},
                    std::nullopt};
    });
    std::ostringstream note;
    note << std::fixed << std::setprecision(0) << "longest pause of any instance " << row.longest_silence
         << " ms; node state changes marked by HAProxy meanwhile: "
         << StateChanges(c.HaproxyLog()) - changes_before << "; " << SessionsKept(c, s, via);
    row.note = note.str();
    rows.push_back(row);
    KeepLogs(c, s.logs);
    return rows;
  }
  std::vector<std::chrono::system_clock::time_point> killed_at;  // and frozen at
  const int faults = static_cast<int>(s.kills + s.freezes);
  for (int fault = 0; fault < faults; ++fault) {
    const bool kill = fault < s.kills;
    if (fault > 0) {
      // The node comes back (started again after a kill; after a freeze, restarted by autoheal),
      // rejoins, and HAProxy takes it back (two good checks) before the next fleet connects.
      if ((!c.running(0) && !c.Start(0)) || !c.WaitRunningNodes(static_cast<int>(s.nodes), 300s, via)) {
        std::cerr << "fleet_bench: node 1 did not come back: " << c.error() << "\n";
        failed = true;
        return rows;
      }
      std::this_thread::sleep_for(3s);
    }
    Fleet fleet(s, c.dir());
    if (auto e = fleet.Start(c.front_port(), c.mqtt_port(via), c.mqtt_port(2 % s.nodes)); !e.empty()) {
      std::cerr << "fleet_bench: " << e << "\n";
      KeepLogs(c, s.logs);
      failed = true;
      return rows;
    }
    std::cerr << "   fault " << fault + 1 << " of " << faults << " (" << (kill ? "a kill" : "a freeze")
              << "): " << s.instances << " instances forwarding\n";
    auto row = fleet.Measure(broker, [&] {
      Strike strike;
      strike.on_node.assign(s.instances, false);
      const std::vector<int> node = NodesOfInstances(c, static_cast<int>(s.instances));
      int on_first = 0;
      for (int i = 0; i < s.instances; ++i) {
        strike.on_node[i] = node[i] == 0;
        on_first += node[i] == 0;
      }
      strike.at = Clock::now();
      killed_at.push_back(std::chrono::system_clock::now());
      if (kill) {
        c.Kill(0);
        strike.name = "node 1 killed (" + std::to_string(on_first) + " instances on it)";
      } else {
        c.Freeze(0);
        std::this_thread::sleep_for(std::chrono::duration<double>(s.freeze_s));
        c.Resume(0);
        strike.thawed = Clock::now();
        // Once back, the node deletes the other nodes' queues (it takes them for dead) before autoheal
        // restarts it; the hold agent has HAProxy cut the cars' sessions 5 s later, so that they
        // subscribe again. The output subscriber is connected to a node directly: renewed after that.
        std::this_thread::sleep_for(8s);
        fleet.RenewOutput();
        std::ostringstream name;
        name << "node 1 frozen for " << s.freeze_s << " s (" << on_first << " instances on it)";
        strike.name = name.str();
      }
      return strike;
    });
    row.note = "fault " + std::to_string(fault + 1) + ": " + SessionsKept(c, s, via);
    std::cerr << "   " << row.fault << ": " << row.hit << " of them paused, " << row.deaf
              << " instances deaf, " << row.retrying
              << " still connecting again; the longest pause on a healthy node "
              << std::lround(Quantile(row.healthy_gaps, 1)) << " ms\n";
    rows.push_back(row);
  }
  const auto cleanups = CleanupsOf(c, 0, killed_at);
  for (std::size_t k = 0; k < rows.size() && k < cleanups.ended.size(); ++k) {
    rows[k].note += "; the survivors' clean-ups of its queues ended " + cleanups.each[k] + " after the kill";
    rows[k].cleanup_ended = cleanups.ended[k];
  }
  const auto clearing = ClearingOf(c, killed_at);
  for (std::size_t k = 0; k < rows.size() && k < clearing.size(); ++k) {
    if (clearing[k].first < 0) continue;
    rows[k].clearing = clearing[k];
    std::ostringstream note;
    note << std::fixed << std::setprecision(0) << "; the hold agent said clearing from " << clearing[k].first
         << " ms to " << clearing[k].second << " ms after the fault";
    rows[k].note += note.str();
  }
  // Where a pause goes: up to the broker's acceptance of the new connection (the loss noticed, HAProxy's
  // wait and its connection to a node, the CONNECT), and from there to the first output (the
  // subscriptions made again, the next payload).
  const auto reconnections = ReconnectionsOf(c, 0, killed_at);
  for (std::size_t k = 0; k < rows.size() && k < reconnections.size(); ++k) {
    std::vector<double> accepted, rest;
    for (const auto& [instance, resumed] : rows[k].resumed) {
      const auto it = reconnections[k].find(instance);
      if (it == reconnections[k].end() || it->second > resumed) continue;
      accepted.push_back(it->second);
      rest.push_back(resumed - it->second);
    }
    if (accepted.empty()) continue;
    std::vector<double> connack;
    for (const auto& [instance, ms] : rows[k].connacks) connack.push_back(ms);
    std::ostringstream note;
    note << std::fixed << std::setprecision(0) << "; of the " << accepted.size()
         << " instances hit that reconnected, connection accepted by a node " << Median(accepted)
         << " ms after the fault (median; max " << *std::max_element(accepted.begin(), accepted.end())
         << "), first output " << Median(rest) << " ms after that (median; max "
         << *std::max_element(rest.begin(), rest.end()) << ")";
    if (!connack.empty()) {
      note << "; CONNACK " << Median(connack) << " ms after the fault (median; max " << Quantile(connack, 1)
           << ")";
      rows[k].connack_median = Median(connack);
    }
    rows[k].note += note.str();
    rows[k].accepted_median = Median(accepted);
    rows[k].after_accepted_median = Median(rest);
  }
  KeepLogs(c, s.logs);
  return rows;
}

std::optional<Row> RunMosquitto(const Settings& s) {
  std::cerr << "== mosquitto alone\n";
  testsupport::MosquittoOptions options;
  options.extra_config = "max_queued_messages 0\n";
  options.log_types = {"error", "warning", "notice"};  // "all" writes a line per message
  testsupport::Mosquitto broker(options);
  if (!broker.ok()) {
    std::cerr << "fleet_bench: mosquitto did not start: " << broker.error() << "\n";
    return std::nullopt;
  }
  Fleet fleet(s, broker.dir());
  if (auto e = fleet.Start(broker.port(), broker.port(), broker.port()); !e.empty()) {
    std::cerr << "fleet_bench: " << e << "\n";
    return std::nullopt;
  }
  std::cerr << "   " << s.instances << " instances forwarding\n";
  return fleet.Measure("mosquitto alone", [&] {
    const auto at = Clock::now();
    broker.kill();
    broker.restart();
    return Strike{"killed and started again at once", at, {}, std::nullopt};
  });
}

// A number of seconds or hertz: the whole text is a finite number.
bool ToDouble(const std::string& text, double* out) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

std::string Text(double v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// Our option parser: "--name value", "-name value" or "--name=value"; --help lists them.
bool ParseArgs(int argc, char** argv, Settings& s) {
  flags::FlagSet set("fleet_bench", flags::ErrorHandling::kExitOnError);
  std::string hz = Text(s.hz), warmup = Text(s.warmup_s), after = Text(s.after_s),
              freeze_for = Text(s.freeze_s), healthy = Text(s.healthy_s), brokers = "rabbitmq,mosquitto";
  set.Int64Var(&s.instances, "instances", "rc-steering instances");
  set.StringVar(&hz, "hz", "radio-command payloads per second per instance");
  set.Int64Var(&s.nodes, "nodes", "RabbitMQ nodes");
  set.StringVar(&warmup, "warmup", "seconds of flow before the fault");
  set.StringVar(&after, "after", "seconds of flow after it (after the thaw of a freeze)");
  set.Int64Var(&s.kills, "kills", "RabbitMQ node kills (SIGKILL), a fresh fleet for each");
  set.Int64Var(&s.freezes, "freezes",
               "RabbitMQ node freezes (SIGSTOP), after the kills, a fresh fleet for each");
  set.StringVar(&freeze_for, "freeze-for", "seconds a node stays frozen before SIGCONT");
  set.StringVar(&healthy, "healthy",
                "no fault: seconds of flow on a healthy cluster, node state changes counted");
  set.Int64Var(&s.net_ticktime_s, "net-ticktime", "the nodes' net_ticktime (the README's)");
  set.Int64Var(&s.net_setuptime_s, "net-setuptime", "the nodes' net_setuptime (the README's)");
  set.Int64Var(&s.credit, "credit",
               "the nodes' credit_flow_default_credit, {N, N/2} (the README's; 0: RabbitMQ's 400)");
  set.BoolVar(&s.mirrored, "mirrored",
              "the MQTT subscription queues mirrored on every node (a policy; not the README's)");
  set.StringVar(&brokers, "brokers", "rabbitmq, mosquitto or both");
  set.StringVar(&s.rc_steering, "rc-steering", "the binary");
  set.StringVar(&s.haproxy_config, "haproxy-config", "the HAProxy configuration");
  set.StringVar(&s.results, "results", "the results file, one figure a line; read by scripts/bench-report");
  set.StringVar(&s.logs, "logs",
                "keep the RabbitMQ nodes', HAProxy's and the instances' logs in this folder");
  set.StringVar(&s.rabbitmq_config, "rabbitmq-conf",
                "more lines for the nodes' rabbitmq.conf (\"key = value\", several separated by ;)");
  set.StringVar(&s.advanced_config, "advanced-config",
                "more for their advanced.config (\"{ra, [{key, value}]}\", several separated by commas; "
                "not rabbit's)");
  set.StringVar(&s.rabbit_config, "rabbit-config",
                "more of the rabbit application's settings for it (\"{key, value}\", separated by commas)");
  set.Parse(std::vector<std::string>(argv + 1, argv + argc));  // exits with the usage on an error
  std::replace(s.rabbitmq_config.begin(), s.rabbitmq_config.end(), ';', '\n');
  if (!s.rabbitmq_config.empty()) s.rabbitmq_config += "\n";
  s.rabbitmq = brokers.find("rabbitmq") != std::string::npos;
  s.mosquitto = brokers.find("mosquitto") != std::string::npos;
  if (!set.Args().empty() || !ToDouble(hz, &s.hz) || !ToDouble(warmup, &s.warmup_s) ||
      !ToDouble(after, &s.after_s) || !ToDouble(freeze_for, &s.freeze_s) ||
      !ToDouble(healthy, &s.healthy_s)) {
    std::cerr << "fleet_bench: unexpected arguments, or a time or rate that is not a number\n" << set.Usage();
    return false;
  }
  if (s.instances <= 0 || s.hz <= 0 || s.nodes < 2 || s.warmup_s <= 1 || s.after_s <= 2 || s.kills < 0 ||
      s.freezes < 0 || s.kills + s.freezes < 1 || s.freeze_s <= 0 || s.healthy_s < 0) {
    std::cerr << "fleet_bench: needs instances > 0, hz > 0, nodes >= 2, warmup > 1 s, after > 2 s, kills and "
                 "freezes >= 0 with at least one fault, freeze-for > 0, healthy >= 0\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) return 2;
  // Bounded: past this budget SIGALRM ends the run, and every process it started dies with it.
  ::alarm(static_cast<unsigned>(600 +
                                static_cast<double>(s.kills + s.freezes) *
                                    (2 * (s.warmup_s + s.after_s) + static_cast<double>(s.instances) + 360) +
                                static_cast<double>(s.freezes) * s.freeze_s + 2 * s.healthy_s));
  // The cars' forwarded rates go to this run's results file; the cluster tests' record of each flow
  // (RC_RESULTS_DIR, read by cluster::Analyse) would add one file per car.
  ::unsetenv("RC_RESULTS_DIR");
  const std::string load_at_start = LoadAverage();
  if (!std::ofstream(s.results)) {
    std::cerr << "fleet_bench: cannot write " << s.results << "\n";
    return 2;
  }
  std::vector<Row> rows;
  bool failed = false;
  if (s.rabbitmq) rows = RunRabbitmq(s, failed);
  if (s.mosquitto) {
    if (auto r = RunMosquitto(s))
      rows.push_back(*r);
    else
      failed = true;
  }
  if (!Write(rows, s, load_at_start)) return 1;
  return failed ? 1 : 0;
}
