// bench/fleet/fleet_bench.cpp: a fleet of rc-steering instances on one broker, and the loss of a broker
// node. Each instance has its own client id and topics (fleet/<i>/...) and gets radio-command steering
// at a fixed rate; one libmosquitto publisher sends it all and one libmosquitto subscriber takes every
// output (fleet/+/steering). After a warm-up one broker goes: on the RabbitMQ cluster behind HAProxy, a
// node is killed (SIGKILL), and with --kills N that is done N times, each with a fresh fleet (so that
// round robin puts a third of it on the node killed) and the node started again in between; on
// mosquitto alone, the broker is killed and started again at once. Reported per kill: how many
// instances were hit, the pause of each until its forwarding resumed (median and max over those hit),
// the instances left deaf (nothing forwarded after the fault, or nothing in the second half of the time
// after it), the payloads lost, and the total output rate before and after; from the surviving nodes' logs,
// when each of them had deleted the killed node's queues and how long that took, and when the instances hit
// had their new connection accepted by a node; over all kills, the deaf instances of each kill, the
// distribution of the pauses and when the clean-ups ended. With --healthy S the fleet runs S seconds on the
// cluster with no fault instead, and the nodes HAProxy marked down meanwhile are counted. All of it, with the
// forwarded rate of each instance hit around the fault, goes to one results file (tests/support/results.hpp),
// from which scripts/bench-report makes the tables and the plot. Every process it starts dies with it. Run by
// scripts/bench-fleet; `fleet_bench --help` lists the settings.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
  int instances = 48;  // 16 on each of three nodes
  double hz = 50;
  int nodes = 3;
  double warmup_s = 10;  // of steady flow before the fault, the "before" rate measured over it
  double after_s = 20;   // of flow after the fault, the "after" rate measured over its second half
  int kills = 1;         // of a RabbitMQ node, each with a fresh fleet
  double healthy_s = 0;  // > 0: no kill, the fleet runs this long on a healthy cluster
  int net_ticktime_s = cluster::ClusterOptions{}.net_ticktime_s;
  int net_setuptime_s = cluster::ClusterOptions{}.net_setuptime_s;
  bool rabbitmq = true, mosquitto = true;
  std::string results = "fleet-results.csv";
  std::string logs;             // where the cluster's logs are kept, if anywhere
  std::string rabbitmq_config;  // more lines for the nodes' rabbitmq.conf
  std::string advanced_config;  // more settings for their advanced.config
};

constexpr const char* kUsage =
    "usage: fleet_bench [options]\n"
    "  --instances N        rc-steering instances (default 48)\n"
    "  --hz R               radio-command payloads per second per instance (default 50)\n"
    "  --nodes N            RabbitMQ nodes (default 3)\n"
    "  --warmup S           seconds of flow before the fault (default 10)\n"
    "  --after S            seconds of flow after it (default 20)\n"
    "  --kills N            RabbitMQ node kills, a fresh fleet for each (default 1)\n"
    "  --healthy S          no kill: S seconds of flow on a healthy cluster, node state changes counted\n"
    "  --net-ticktime S     the nodes' net_ticktime (default: the README's, 10)\n"
    "  --net-setuptime S    the nodes' net_setuptime (default: the README's, 2)\n"
    "  --brokers LIST       rabbitmq, mosquitto or both (default rabbitmq,mosquitto)\n"
    "  --rc-steering PATH   the binary (default: the build tree's)\n"
    "  --haproxy-config P   the HAProxy configuration (default: the repository's scripts/)\n"
    "  --results FILE       the results file, one figure a line (default fleet-results.csv); read by\n"
    "                       scripts/bench-report\n"
    "  --logs DIR           keep the RabbitMQ nodes' and HAProxy's logs in DIR\n"
    "  --rabbitmq-conf L    one more line for the nodes' rabbitmq.conf (\"key = value\"; may be repeated)\n"
    "  --advanced-config A  more for their advanced.config (\"{rabbit, [{key, value}]}\"; may be repeated)\n";

struct Row {
  std::string broker, fault;
  // never resumed: deaf, nothing forwarded after the fault or nothing in the second half of the time after
  int instances = 0, hit = 0, never_resumed = 0;
  double gap_median = 0, gap_max = 0, resume_median = 0, resume_max = 0;
  int lost = 0, lost_max = 0, duplicated = 0, reordered = 0;
  double rate_in_before = 0, rate_before = 0, rate_after = 0;
  std::string note;
  std::vector<double> gaps;    // the pause of each instance hit
  double longest_silence = 0;  // of any instance, hit or not
  double cleanup_ended = -1;   // after a node kill: when the survivors' clean-up of its queues ended, ms
  double accepted_median = -1, after_accepted_median = -1;  // see ReconnectionsOf
  std::vector<std::pair<int, double>> resumed;  // instance hit, ms from the fault to its first output after
  // Per instance hit: its forwarded rate in 100 ms bins (seconds from the fault, messages per second).
  std::vector<std::pair<std::string, std::vector<std::pair<double, double>>>> forwarded;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fleet against one broker: start, warm up, fault, measure. Thread-safety: one thread.
class Fleet {
 public:
  Fleet(const Settings& s, std::string dir) : s_(s), dir_(std::move(dir)) {}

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
      services_.push_back(std::make_unique<testsupport::ChildProcess>(
          testsupport::ServerOptions(s_.rc_steering, std::move(argv), {"PATH=/usr/bin:/bin"},
                                     dir_ + "/fleet-" + std::to_string(i) + ".log")));
      if (!services_.back()->ok()) return services_.back()->spawn_error();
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

  // `fault` injects the fault and returns its name and the moment it struck.
  Row Measure(const std::string& broker,
              const std::function<std::pair<std::string, Clock::time_point>()>& fault) {
    Row row;
    row.broker = broker;
    row.instances = s_.instances;
    const auto started = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(s_.warmup_s));
    const auto [name, at] = fault();
    row.fault = name;
    std::this_thread::sleep_for(std::chrono::duration<double>(s_.after_s));
    const auto end = Clock::now();
    for (auto& f : flows_) f->Stop();
    for (int i = 0; i < s_.instances; ++i) cluster::Drain(publisher_, output_, topics_[i], 10s);

    // Split the output by instance.
    std::map<std::string, int> index;
    for (int i = 0; i < s_.instances; ++i) index[topics_[i].steering] = i;
    std::vector<std::vector<testsupport::Received>> per(s_.instances);
    std::vector<int> late(s_.instances);  // forwarded in the second half of the time after the fault
    long before = 0, after = 0, sent_before = 0;
    const auto after_from =
        at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.after_s / 2));
    for (auto& a : output_.received()) {
      auto it = index.find(a.topic);
      if (it == index.end()) continue;
      if (a.at >= started + 1s && a.at < at) ++before;
      if (a.at >= after_from && a.at < end) ++after, ++late[it->second];
      per[it->second].push_back(std::move(a));
    }
    std::vector<double> gaps, resumes;
    const double period_ms = 1000 / s_.hz;
    for (int i = 0; i < s_.instances; ++i) {
      const auto sent = flows_[i]->sent();
      for (const auto& t : sent) sent_before += t && *t >= started + 1s && *t < at;
      const auto o = cluster::Analyse(sent, per[i], {{row.fault, at, end}});
      row.duplicated += o.duplicated;
      row.reordered += o.reordered;
      row.lost += o.lost;
      // Hit: its output paused for more than five periods around the fault, or never came back.
      const auto& f = o.faults.front();
      if (f.resume_ms < 0 || late[i] == 0 || f.gap_ms > 5 * period_ms)
        row.forwarded.emplace_back("car " + std::to_string(i),
                                   cluster::ForwardedRate(per[i], at, at - 2s, end, 100ms));
      // Deaf: nothing forwarded after the fault, or forwarding again for a while and then no more (its
      // new queue deleted under it by a late clean-up).
      if (f.resume_ms < 0 || late[i] == 0) {
        ++row.never_resumed;
        std::cerr << "   instance " << i
                  << (f.resume_ms < 0
                          ? " forwarded nothing after the fault"
                          : " forwarded again after the fault, then nothing in the second half of "
                            "the time after it")
                  << "; its log:\n"
                  << testsupport::Tail(testsupport::ReadFile(dir_ + "/fleet-" + std::to_string(i) + ".log"),
                                       1500);
      } else if (f.gap_ms > 5 * period_ms) {
        ++row.hit;
        gaps.push_back(f.gap_ms);
        resumes.push_back(f.resume_ms);
        row.resumed.emplace_back(i, f.resume_ms);
        row.lost_max = std::max(row.lost_max, o.lost);
      }
      row.longest_silence = std::max(row.longest_silence, f.gap_ms);
    }
    row.gaps = gaps;
    row.gap_median = Median(gaps);
    row.gap_max = gaps.empty() ? 0 : *std::max_element(gaps.begin(), gaps.end());
    row.resume_median = Median(resumes);
    row.resume_max = resumes.empty() ? 0 : *std::max_element(resumes.begin(), resumes.end());
    const double before_s = Ms(at - (started + 1s)) / 1000, after_s = Ms(end - after_from) / 1000;
    row.rate_in_before = sent_before / before_s;
    row.rate_before = before / before_s;
    row.rate_after = after / after_s;
    return row;
  }

 private:
  const Settings& s_;
  std::string dir_;
  std::vector<cluster::Topics> topics_;
  std::vector<std::unique_ptr<testsupport::ChildProcess>> services_;
  testsupport::Peer output_{"fleet-output"}, publisher_{"fleet-publisher"};
  std::vector<std::unique_ptr<cluster::Flow>> flows_;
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
                    std::to_string(s.net_setuptime_s) + " s, HAProxy configuration " + s.haproxy_config +
                    (conf.empty() ? "" : "; more rabbitmq.conf: " + conf) +
                    (s.advanced_config.empty() ? "" : "; more advanced.config: " + s.advanced_config));
  }
  out.AddText("", "", "machine",
              std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online; load average " + load_at_start +
                  " at the start, " + LoadAverage() + " at the end");
  std::map<std::string, int> seen;
  for (const Row& r : rows) seen[r.broker]++;
  std::map<std::string, int> nth;
  for (const Row& r : rows) {
    // A broker faulted several times (--kills) has a scenario per kill.
    const std::string scenario =
        seen[r.broker] > 1 ? r.broker + ", kill " + std::to_string(++nth[r.broker]) : r.broker;
    auto add = [&](const std::string& figure, double value, const std::string& unit) {
      out.Add(scenario, "", std::nullopt, figure, value, unit);
    };
    out.AddText(scenario, "", "fault", r.fault);
    add("instances", r.instances, "count");
    add("instances_paused", r.hit, "count");
    add("never_resumed", r.never_resumed, "count");
    add("pause_median", r.gap_median, "ms");
    add("pause_max", r.gap_max, "ms");
    add("resumed_after_median", r.resume_median, "ms");
    add("resumed_after_max", r.resume_max, "ms");
    if (r.cleanup_ended >= 0) add("cleanup_ended", r.cleanup_ended, "ms");
    if (r.accepted_median >= 0) {
      add("reconnection_accepted_median", r.accepted_median, "ms");
      add("first_output_after_accepted_median", r.after_accepted_median, "ms");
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
  // Over the kills of the cluster: the deaf instances of each, and how long the instances hit paused.
  std::vector<double> gaps;
  std::string deaf, cleanups;
  double cleanup_max = -1;
  int kills = 0, kills_with_deaf = 0;
  std::string cluster;
  for (const Row& r : rows) {
    if (r.broker.rfind("RabbitMQ", 0) != 0 || r.fault.find("killed") == std::string::npos) continue;
    cluster = r.broker;
    ++kills;
    kills_with_deaf += r.never_resumed > 0;
    deaf += (deaf.empty() ? "" : " ") + std::to_string(r.never_resumed);
    cleanups += (cleanups.empty() ? "" : " ") + std::to_string(std::lround(r.cleanup_ended));
    cleanup_max = std::max(cleanup_max, r.cleanup_ended);
    gaps.insert(gaps.end(), r.gaps.begin(), r.gaps.end());
  }
  if (kills > 0) {
    std::sort(gaps.begin(), gaps.end());
    auto at = [&](double q) {
      return gaps.empty() ? 0.0 : gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(q * gaps.size()))];
    };
    const std::string scenario = cluster + ", over all kills";
    auto add = [&](const std::string& figure, double value, const std::string& unit) {
      out.Add(scenario, "", std::nullopt, figure, value, unit);
    };
    add("kills", kills, "count");
    add("kills_with_deaf_instances", kills_with_deaf, "count");
    add("instances_paused", static_cast<double>(gaps.size()), "count");
    add("pause_min", at(0), "ms");
    add("pause_median", at(0.5), "ms");
    add("pause_p90", at(0.9), "ms");
    add("pause_p99", at(0.99), "ms");
    add("pause_max", at(1), "ms");
    add("cleanup_ended_max", cleanup_max, "ms");
    out.AddText(scenario, "", "deaf_instances_per_kill", deaf);
    out.AddText(scenario, "", "cleanup_ended_per_kill_ms", cleanups);
  }
  if (std::string err = out.Close(); !err.empty()) {
    std::cerr << "fleet_bench: " << err << "\n";
    return false;
  }
  std::cerr << "fleet_bench: results in " << s.results << "\n";
  return true;
}

// What the cluster kept of each instance: its connection, and its queue with one consumer.
std::string SessionsKept(cluster::RabbitCluster& c, const Settings& s, int via) {
  const auto connections = c.Ctl(via, {"list_mqtt_connections", "client_id", "port", "--formatter", "json"});
  const auto queues = c.Ctl(via, {"list_queues", "name", "consumers", "--formatter", "json"});
  int whole = 0;
  std::string broken;
  for (int i = 0; i < s.instances; ++i) {
    const std::string id = "fleet-" + std::to_string(i);
    const auto conns = cluster::ParseConnectionPorts(connections.output, id);
    const auto qs = cluster::ParseQueueConsumers(queues.output, id);
    if (conns.size() == 1 && qs.size() == 1 && qs.front() == 1) {
      ++whole;
    } else {
      broken += " " + std::to_string(i) + " (" + std::to_string(conns.size()) + " connections, " +
                std::to_string(qs.size()) + " queues)";
    }
  }
  return std::to_string(whole) + " of " + std::to_string(s.instances) +
         " instances with one connection and one consumer queue afterwards" +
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

// Copies every node's logs and HAProxy's into `to` (node<n>.log, haproxy.log).
void KeepLogs(const cluster::RabbitCluster& c, const std::string& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  for (int node = 0; node < c.size(); ++node)
    std::ofstream(to + "/node" + std::to_string(node + 1) + ".log") << c.Logs(node);
  std::ofstream(to + "/haproxy.log") << c.HaproxyLog();
  std::cerr << "   the nodes' and HAProxy's logs are in " << to << "\n";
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
  options.extra_config = s.rabbitmq_config;
  options.extra_advanced_config = s.advanced_config;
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
      return std::pair("none, " + std::to_string(static_cast<int>(s.healthy_s)) + " s healthy", Clock::now());
    });
    std::ostringstream note;
    note << std::fixed << std::setprecision(0) << "longest pause of any instance " << row.longest_silence
         << " ms; node state changes marked by HAProxy meanwhile: "
         << StateChanges(c.HaproxyLog()) - changes_before << "; " << SessionsKept(c, s, via);
    row.note = note.str();
    rows.push_back(row);
    if (!s.logs.empty()) KeepLogs(c, s.logs);
    return rows;
  }
  std::vector<std::chrono::system_clock::time_point> killed_at;
  for (int kill = 0; kill < s.kills; ++kill) {
    if (kill > 0) {
      // The node killed comes back, rejoins, and HAProxy takes it back (two good checks) before the
      // next fleet connects.
      if (!c.Start(0) || !c.WaitRunningNodes(s.nodes, 180s, via)) {
        std::cerr << "fleet_bench: node 1 did not come back: " << c.error() << "\n";
        failed = true;
        return rows;
      }
      std::this_thread::sleep_for(3s);
    }
    Fleet fleet(s, c.dir());
    if (auto e = fleet.Start(c.front_port(), c.mqtt_port(via), c.mqtt_port(2 % s.nodes)); !e.empty()) {
      std::cerr << "fleet_bench: " << e << "\n";
      failed = true;
      return rows;
    }
    std::cerr << "   kill " << kill + 1 << " of " << s.kills << ": " << s.instances
              << " instances forwarding\n";
    auto row = fleet.Measure(broker, [&] {
      int on_first = 0;
      const auto r = c.Ctl(via, {"list_mqtt_connections", "client_id", "port", "--formatter", "json"});
      for (int i = 0; i < s.instances; ++i) {
        for (auto port : cluster::ParseConnectionPorts(r.output, "fleet-" + std::to_string(i))) {
          on_first += port == c.mqtt_port(0);
        }
      }
      const auto at = Clock::now();
      killed_at.push_back(std::chrono::system_clock::now());
      c.Kill(0);
      return std::pair("node 1 killed (" + std::to_string(on_first) + " instances on it)", at);
    });
    row.note = "kill " + std::to_string(kill + 1) + ": " + SessionsKept(c, s, via);
    std::cerr << "   " << row.fault << ": " << row.hit << " paused, " << row.never_resumed << " deaf\n";
    rows.push_back(row);
  }
  const auto cleanups = CleanupsOf(c, 0, killed_at);
  for (std::size_t k = 0; k < rows.size() && k < cleanups.ended.size(); ++k) {
    rows[k].note += "; the survivors' clean-ups of its queues ended " + cleanups.each[k] + " after the kill";
    rows[k].cleanup_ended = cleanups.ended[k];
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
    std::ostringstream note;
    note << std::fixed << std::setprecision(0) << "; of the " << accepted.size()
         << " instances hit that reconnected, connection accepted by a node " << Median(accepted)
         << " ms after the kill (median; max " << *std::max_element(accepted.begin(), accepted.end())
         << "), first output " << Median(rest) << " ms after that (median; max "
         << *std::max_element(rest.begin(), rest.end()) << ")";
    rows[k].note += note.str();
    rows[k].accepted_median = Median(accepted);
    rows[k].after_accepted_median = Median(rest);
  }
  if (!s.logs.empty()) KeepLogs(c, s.logs);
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
    return std::pair(std::string("killed and started again at once"), at);
  });
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--instances") {
      s.instances = std::atoi(value().c_str());
    } else if (a == "--hz") {
      s.hz = std::atof(value().c_str());
    } else if (a == "--nodes") {
      s.nodes = std::atoi(value().c_str());
    } else if (a == "--warmup") {
      s.warmup_s = std::atof(value().c_str());
    } else if (a == "--after") {
      s.after_s = std::atof(value().c_str());
    } else if (a == "--kills") {
      s.kills = std::atoi(value().c_str());
    } else if (a == "--healthy") {
      s.healthy_s = std::atof(value().c_str());
    } else if (a == "--net-ticktime") {
      s.net_ticktime_s = std::atoi(value().c_str());
    } else if (a == "--net-setuptime") {
      s.net_setuptime_s = std::atoi(value().c_str());
    } else if (a == "--brokers") {
      const std::string v = value();
      s.rabbitmq = v.find("rabbitmq") != std::string::npos;
      s.mosquitto = v.find("mosquitto") != std::string::npos;
    } else if (a == "--rc-steering") {
      s.rc_steering = value();
    } else if (a == "--haproxy-config") {
      s.haproxy_config = value();
    } else if (a == "--results") {
      s.results = value();
    } else if (a == "--logs") {
      s.logs = value();
    } else if (a == "--rabbitmq-conf") {
      s.rabbitmq_config += value() + "\n";
    } else if (a == "--advanced-config") {
      s.advanced_config += (s.advanced_config.empty() ? "" : ", ") + value();
    } else {
      std::cerr << "fleet_bench: unknown argument " << a << "\n" << kUsage;
      return false;
    }
  }
  if (s.instances <= 0 || s.hz <= 0 || s.nodes < 2 || s.warmup_s <= 1 || s.after_s <= 2 || s.kills < 1 ||
      s.healthy_s < 0) {
    std::cerr
        << "fleet_bench: needs instances > 0, hz > 0, nodes >= 2, warmup > 1 s, after > 2 s, kills >= 1, "
           "healthy >= 0\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) return 2;
  // Bounded: past this budget SIGALRM ends the run, and every process it started dies with it.
  ::alarm(static_cast<unsigned>(600 + s.kills * (2 * (s.warmup_s + s.after_s) + s.instances + 240) +
                                2 * s.healthy_s));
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
