// bench/fleet/fleet_bench.cpp: a fleet of rc-steering instances on one broker, and the loss of a broker
// node. Each instance has its own client id and topics (fleet/<i>/...) and gets radio-command steering
// at a fixed rate; one libmosquitto publisher sends it all and one libmosquitto subscriber takes every
// output (fleet/+/steering). After a warm-up one broker goes: on the RabbitMQ cluster behind HAProxy, a
// node is killed (SIGKILL) and stays down; on mosquitto alone, the broker is killed and started again at
// once. Reported per broker: how many instances were hit, the pause of each until its forwarding resumed
// (median and max over those hit), the payloads they lost, and the total output rate before and after,
// and the forwarded rate of each instance hit around the fault; all of it goes to one results file
// (tests/support/results.hpp), from which scripts/bench-report makes the table and the plot.
// Every process it starts dies with it. Run by scripts/bench-fleet; `fleet_bench --help` lists the settings.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
  int instances = 50;
  double hz = 50;
  int nodes = 3;
  double warmup_s = 10;  // of steady flow before the fault, the "before" rate measured over it
  double after_s = 20;   // of flow after the fault, the "after" rate measured over its second half
  bool rabbitmq = true, mosquitto = true;
  std::string results = "fleet-results.csv";
};

constexpr const char* kUsage =
    "usage: fleet_bench [options]\n"
    "  --instances N        rc-steering instances (default 50)\n"
    "  --hz R               radio-command payloads per second per instance (default 50)\n"
    "  --nodes N            RabbitMQ nodes (default 3)\n"
    "  --warmup S           seconds of flow before the fault (default 10)\n"
    "  --after S            seconds of flow after it (default 20)\n"
    "  --brokers LIST       rabbitmq, mosquitto or both (default rabbitmq,mosquitto)\n"
    "  --rc-steering PATH   the binary (default: the build tree's)\n"
    "  --haproxy-config P   the HAProxy configuration (default: the repository's scripts/)\n"
    "  --results FILE       the results file, one figure a line (default fleet-results.csv); read by\n"
    "                       scripts/bench-report\n";

struct Row {
  std::string broker, fault;
  int instances = 0, hit = 0, never_resumed = 0;
  double gap_median = 0, gap_max = 0, resume_median = 0, resume_max = 0;
  int lost = 0, lost_max = 0, duplicated = 0, reordered = 0;
  double rate_in_before = 0, rate_before = 0, rate_after = 0;
  std::string note;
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
    long before = 0, after = 0, sent_before = 0;
    const auto after_from =
        at + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s_.after_s / 2));
    for (auto& a : output_.received()) {
      auto it = index.find(a.topic);
      if (it == index.end()) continue;
      if (a.at >= started + 1s && a.at < at) ++before;
      if (a.at >= after_from && a.at < end) ++after;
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
      if (f.resume_ms < 0 || f.gap_ms > 5 * period_ms)
        row.forwarded.emplace_back("car " + std::to_string(i),
                                   cluster::ForwardedRate(per[i], at, at - 2s, end, 100ms));
      if (f.resume_ms < 0) {
        ++row.never_resumed;
        std::cerr << "   instance " << i << " forwarded nothing after the fault; its log:\n"
                  << testsupport::Tail(testsupport::ReadFile(dir_ + "/fleet-" + std::to_string(i) + ".log"),
                                       1500);
      } else if (f.gap_ms > 5 * period_ms) {
        ++row.hit;
        gaps.push_back(f.gap_ms);
        resumes.push_back(f.resume_ms);
        row.lost_max = std::max(row.lost_max, o.lost);
      }
    }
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
        << " s before the fault, " << s.after_s << " s after (the after rate over its second half)";
  out.AddText("", "", "title", "Fleet benchmark");
  out.AddText("", "", "setup", setup.str());
  out.AddText("", "", "machine",
              std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online; load average " + load_at_start +
                  " at the start, " + LoadAverage() + " at the end");
  for (const Row& r : rows) {
    auto add = [&](const std::string& figure, double value, const std::string& unit) {
      out.Add(r.broker, "", std::nullopt, figure, value, unit);
    };
    out.AddText(r.broker, "", "fault", r.fault);
    add("instances", r.instances, "count");
    add("instances_paused", r.hit, "count");
    add("never_resumed", r.never_resumed, "count");
    add("pause_median", r.gap_median, "ms");
    add("pause_max", r.gap_max, "ms");
    add("resumed_after_median", r.resume_median, "ms");
    add("resumed_after_max", r.resume_max, "ms");
    add("lost", r.lost, "count");
    add("lost_max_per_instance", r.lost_max, "count");
    add("duplicated", r.duplicated, "count");
    add("reordered", r.reordered, "count");
    add("input_rate_before", r.rate_in_before, "msg/s");
    add("output_rate_before", r.rate_before, "msg/s");
    add("output_rate_after", r.rate_after, "msg/s");
    if (!r.note.empty()) out.AddText(r.broker, "", "note", r.note);
    out.Add(r.broker, "", std::nullopt, "fault_at", 1, "count", 0.0);  // the fault, at 0 s
    for (const auto& [car, series] : r.forwarded)
      for (const auto& [t, rate] : series)
        out.Add(r.broker, car, std::nullopt, "forwarded_rate", rate, "msg/s", t);
  }
  if (std::string err = out.Close(); !err.empty()) {
    std::cerr << "fleet_bench: " << err << "\n";
    return false;
  }
  std::cerr << "fleet_bench: results in " << s.results << "\n";
  return true;
}

std::optional<Row> RunRabbitmq(const Settings& s) {
  std::cerr << "== RabbitMQ: " << s.nodes << " nodes and HAProxy\n";
  cluster::ClusterOptions options;
  options.nodes = s.nodes;
  options.haproxy_config = s.haproxy_config;
  const auto t0 = Clock::now();
  cluster::RabbitCluster c(options);
  if (!c.ok()) {
    std::cerr << "fleet_bench: the cluster did not start: " << c.error() << "\n";
    return std::nullopt;
  }
  std::cerr << "   started in " << Ms(Clock::now() - t0) / 1000 << " s\n";
  // The node killed is the first; the publisher and the output are on the others, so that the figures
  // are the services'.
  Fleet fleet(s, c.dir());
  if (auto e = fleet.Start(c.front_port(), c.mqtt_port(1 % s.nodes), c.mqtt_port(2 % s.nodes)); !e.empty()) {
    std::cerr << "fleet_bench: " << e << "\n";
    return std::nullopt;
  }
  std::cerr << "   " << s.instances << " instances forwarding\n";
  auto row = fleet.Measure("RabbitMQ " + std::to_string(s.nodes) + " nodes + HAProxy", [&] {
    int on_first = 0;
    const auto r = c.Ctl(1 % s.nodes, {"list_mqtt_connections", "client_id", "port", "--formatter", "json"});
    for (int i = 0; i < s.instances; ++i) {
      for (auto port : cluster::ParseConnectionPorts(r.output, "fleet-" + std::to_string(i))) {
        on_first += port == c.mqtt_port(0);
      }
    }
    const auto at = Clock::now();
    c.Kill(0);
    return std::pair("node 1 killed (" + std::to_string(on_first) + " instances on it)", at);
  });
  // What the cluster kept of each instance: its connection, and its queue with one consumer.
  const auto connections =
      c.Ctl(1 % s.nodes, {"list_mqtt_connections", "client_id", "port", "--formatter", "json"});
  const auto queues = c.Ctl(1 % s.nodes, {"list_queues", "name", "consumers", "--formatter", "json"});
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
  row.note = std::to_string(whole) + " of " + std::to_string(s.instances) +
             " instances with one connection and one consumer queue afterwards" +
             (broken.empty() ? "" : ":" + broken);
  return row;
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
    } else {
      std::cerr << "fleet_bench: unknown argument " << a << "\n" << kUsage;
      return false;
    }
  }
  if (s.instances <= 0 || s.hz <= 0 || s.nodes < 2 || s.warmup_s <= 1 || s.after_s <= 2) {
    std::cerr << "fleet_bench: needs instances > 0, hz > 0, nodes >= 2, warmup > 1 s, after > 2 s\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) return 2;
  // Bounded: past this budget SIGALRM ends the run, and every process it started dies with it.
  ::alarm(static_cast<unsigned>(600 + 2 * (s.warmup_s + s.after_s) + s.instances));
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
  if (s.rabbitmq) {
    if (auto r = RunRabbitmq(s))
      rows.push_back(*r);
    else
      failed = true;
  }
  if (s.mosquitto) {
    if (auto r = RunMosquitto(s))
      rows.push_back(*r);
    else
      failed = true;
  }
  if (!Write(rows, s, load_at_start)) return 1;
  return failed ? 1 : 0;
}
