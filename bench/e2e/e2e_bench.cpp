// bench/e2e/e2e_bench.cpp: the end-to-end relay benchmark. Starts a private mosquitto on a free
// loopback port and compares, interleaved slice by slice (A B C D A B C D ...):
//   A  the direct broker path: publisher -> broker -> receiver;
//   B  rc-steering in mode USER: radio-command topic -> rc-steering -> output topic (two broker hops);
//   C  mosq_relay, the same relay written with libmosquitto, with TCP_NODELAY: the peer to beat;
//   D  mosq_relay without TCP_NODELAY;
//   E  (with --compare) a second rc-steering binary, e.g. built from an earlier commit, so that a change
//      is judged by its ratio to the code before it within each round.
// The load generator and the receiver are libmosquitto clients, so our own MQTT client is measured only
// inside rc-steering. With --load and --realtime every scenario also runs loaded (busy threads standing
// for the autopilot, bench/e2e/load.hpp) and under real-time scheduling (bench/e2e/realtime.hpp), the
// conditions interleaved within each round like the paths. Writes every figure of every slice to one results file (long-format CSV), from
// which scripts/bench-report makes the tables (medians over rounds with their spread, ratios per
// round), the goals check and the plots.
// Run by scripts/bench-e2e; `e2e_bench --help` lists the settings.
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/thread_scheduling.hpp"
#include "bench/e2e/bus_clients.hpp"
#include "bench/e2e/connect_probe.hpp"
#include "bench/e2e/load.hpp"
#include "bench/e2e/proc_stats.hpp"
#include "bench/e2e/realtime.hpp"
#include "bench/e2e/results.hpp"
#include "bench/e2e/scenarios.hpp"
#include "flags/flag_set.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/process.hpp"

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_stop_requested = 0;  // set by SIGINT or SIGTERM

extern "C" char** environ;

struct Settings {
  std::string rc_steering;  // empty: not measured
  std::string mosq_relay;
  std::string mosquitto;
  std::vector<int64_t> rates{100, 1000, 10000};
  std::vector<int64_t> windows{64, 256};
  double seconds = 7.0;  // per scenario, condition and path, split over the rounds
  int rounds = 7;
  int connect_runs = 5;
  int64_t min_payloads = 0;
  std::string results = "e2e-results.csv";
  e2e::SyscallTracer::Tool trace = e2e::SyscallTracer::Tool::kNone;
  std::string paths = "ABCD";  // the letters of the paths to measure
  std::string compare;         // rc-steering binary of path E; empty: no path E
  e2e::LoadSettings load;      // threads 0: no loaded condition
  int realtime = 0;            // SCHED_FIFO priority of the realtime condition; 0: no such condition
  e2e::RtTimeLimit rttime, broker_rttime;
};

rc::Error ParseList(const std::string& text, std::vector<int64_t>& out) {
  out.clear();
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item.empty()) continue;
    char* end = nullptr;
    long long v = std::strtoll(item.c_str(), &end, 10);
    if (*end != '\0' || v <= 0) return rc::Error("not a positive integer: " + item);
    out.push_back(v);
  }
  return {};
}

std::string JoinList(const std::vector<int64_t>& values) {
  std::string text;
  for (int64_t v : values) text += (text.empty() ? "" : ",") + std::to_string(v);
  return text;
}

fs::path SelfDir() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : self.parent_path();
}

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// A program named without a directory is looked up in PATH, as a shell would.
std::string Resolve(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const std::string found = FindInPath(program);
  return found.empty() ? program : found;
}

// The options, on our own parser ("-name value", "--name value", "--name=value"): a rejected one
// prints its message and the listing and ends the process with status 2, --help the listing alone
// with status 0. What the parser cannot check (lists, ranges, letters) comes back as an error.
rc::Error ParseArgs(int argc, char** argv, Settings& s) {
  const fs::path self_dir = SelfDir();
  // bench/e2e/e2e_bench in the build tree; the command is cmd/rc-steering/rc-steering there.
  fs::path built = self_dir.parent_path().parent_path() / "cmd" / "rc-steering" / "rc-steering";
  std::string rc_steering = access(built.c_str(), X_OK) == 0 ? built.string() : "none";
  std::string mosq_relay = (self_dir / "mosq_relay").string();
  std::string mosquitto = FindInPath("mosquitto");
  if (mosquitto.empty()) mosquitto = "/usr/sbin/mosquitto";
  std::string rates = JoinList(s.rates), windows = JoinList(s.windows), seconds = "7", trace = "none";
  std::string paths = s.paths, load_kind = e2e::LoadKindName(s.load.kind), rttime = "200:400",
              broker_rttime = "none";
  int64_t rounds = s.rounds, connect_runs = s.connect_runs, min_payloads = 0, load = 0, load_mib = s.load.mib,
          realtime = 0;

  flags::FlagSet set("e2e_bench", flags::ErrorHandling::kExitOnError);
  set.StringVar(&rc_steering, "rc-steering", "the rc-steering binary; 'none' to measure A, C and D only");
  set.StringVar(&mosq_relay, "mosq-relay", "the libmosquitto relay");
  set.StringVar(&mosquitto, "mosquitto", "the broker");
  set.StringVar(&rates, "rates", "open-loop rates in messages per second, comma-separated");
  set.StringVar(&windows, "windows", "saturation windows, payloads in flight, comma-separated; empty: none");
  set.StringVar(&paths, "paths", "the paths to measure, e.g. AB (and E with --compare)");
  set.StringVar(&s.compare, "compare",
                "also measure this rc-steering binary as path E (e.g. one built from an earlier\n"
                "commit); the report adds B over E per round");
  set.StringVar(&seconds, "seconds", "load time per scenario, condition and path, split over the rounds");
  set.Int64Var(&rounds, "rounds", "interleaved rounds; every figure is the median over them");
  set.Int64Var(&connect_runs, "connect-runs", "start-up measurements per relay");
  set.Int64Var(&min_payloads, "min-payloads",
               "an open-loop slice sends at least this many payloads and lasts longer for it\n"
               "(1200: a p99.9 below the slice's maximum at 100/s too)");
  set.StringVar(&trace, "trace",
                "count every system call of the relays per slice with 'perf' (perf stat on the\n"
                "syscall tracepoints) or 'strace' (strace -c -f); both slow the relays down,\n"
                "strace by far the most; 'none' for neither");
  set.StringVar(&s.results, "results", "the results file, one figure a line; read by scripts/bench-report");
  set.Int64Var(&load, "load",
               "contention: also run every scenario with this many busy threads at normal priority,\n"
               "each pinned to one of the benchmark's CPUs in turn (the 'loaded' condition)");
  set.StringVar(&load_kind, "load-kind",
                "what a load thread does: 'stream' (multiply-accumulate passes over a buffer of its\n"
                "own, as inference does) or 'spin' (a busy loop in registers)");
  set.Int64Var(&load_mib, "load-mib", "the buffer of each stream load thread, MiB");
  set.Int64Var(&realtime, "realtime",
               "also run every scenario with the broker, the relays (rc-steering's io and delivery\n"
               "threads, every thread of mosq_relay) and the harness's publisher and receiver under\n"
               "SCHED_FIFO at this priority, as the systemd drop-ins set them (the 'realtime'\n"
               "condition; with --load also 'loaded realtime'); needs root");
  set.StringVar(&rttime, "rttime",
                "with --realtime: RLIMIT_RTTIME of the relays, SOFT:HARD in ms, as the service's\n"
                "drop-in sets LimitRTTIME; 'none' for none");
  set.StringVar(&broker_rttime, "broker-rttime",
                "with --realtime: RLIMIT_RTTIME of the broker, SOFT:HARD in ms, as the broker's\n"
                "drop-in sets LimitRTTIME; 'none' for none");

  set.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));  // or the process ends
  if (!set.Args().empty()) return rc::Error("unexpected argument " + set.Args().front());

  s.rc_steering = rc_steering == "none" ? "" : Resolve(rc_steering);
  s.mosq_relay = Resolve(mosq_relay);
  s.mosquitto = Resolve(mosquitto);
  if (!s.compare.empty()) s.compare = Resolve(s.compare);
  if (auto err = ParseList(rates, s.rates)) return err.wrapped("--rates: ");
  if (auto err = ParseList(windows, s.windows)) return err.wrapped("--windows: ");
  char* end = nullptr;
  s.seconds = std::strtod(seconds.c_str(), &end);
  if (seconds.empty() || *end != '\0' || !(s.seconds > 0))
    return rc::Error("--seconds must be a positive number");
  if (rounds < 1 || rounds > 1000) return rc::Error("--rounds must be from 1 to 1000");
  s.rounds = static_cast<int>(rounds);
  if (connect_runs < 0 || connect_runs > 1000) return rc::Error("--connect-runs must be from 0 to 1000");
  s.connect_runs = static_cast<int>(connect_runs);
  if (min_payloads < 0 || min_payloads > 4'000'000)
    return rc::Error("--min-payloads must be from 0 to 4000000");
  s.min_payloads = min_payloads;
  auto tool = e2e::SyscallTracer::Parse(trace);
  if (!tool) return rc::Error("--trace takes none, perf or strace");
  s.trace = *tool;
  const bool paths_given = paths != s.paths;
  s.paths.clear();
  for (char c : paths) {
    if (c == ',') continue;
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c < 'A' || c > 'E') return rc::Error("--paths takes letters of A, B, C, D and E");
    s.paths += c;
  }
  if (s.paths.empty()) return rc::Error("--paths takes letters of A, B, C, D and E");
  if (!s.compare.empty() && !paths_given) s.paths += 'E';
  if (load < 0 || load > 256) return rc::Error("--load must be from 0 to 256 threads");
  s.load.threads = static_cast<int>(load);
  auto kind = e2e::ParseLoadKind(load_kind);
  if (!kind) return rc::Error("--load-kind takes stream or spin");
  s.load.kind = *kind;
  if (load_mib < 1 || load_mib > 4096) return rc::Error("--load-mib must be from 1 to 4096");
  s.load.mib = load_mib;
  if (realtime < 0 || realtime > 99)
    return rc::Error("--realtime takes a priority from 1 to 99, or 0 for none");
  s.realtime = static_cast<int>(realtime);
  if (auto err = e2e::ParseRtTimeLimit(rttime, s.rttime)) return err.wrapped("--rttime: ");
  if (auto err = e2e::ParseRtTimeLimit(broker_rttime, s.broker_rttime))
    return err.wrapped("--broker-rttime: ");
  return {};
}

// One measured path: where the load goes in, and the relay process behind it, if any.
struct Path {
  enum class Kind { kDirect, kRcSteering, kMosqRelay };
  Kind kind = Kind::kDirect;
  e2e::PathInfo info;
  std::string in_topic;
  std::string out_topic;
  std::string client_id;
  std::string side_topics;                             // rc-steering: prefix of its unused input topics
  std::string program;                                 // relay binary; empty for the direct path
  bool tcp_nodelay = true;                             // mosq_relay only
  std::vector<std::string> env;                        // added to the harness's environment
  std::unique_ptr<testsupport::ChildProcess> process;  // the running relay

  // The relay's argument vector for a broker at 127.0.0.1:port.
  std::vector<std::string> Argv(int port) const {
    if (kind == Kind::kRcSteering) {
      return {program,
              "-mqtt-broker",
              "tcp://127.0.0.1:" + std::to_string(port),
              "-mqtt-client-id",
              client_id,
              "-mqtt-topic-steering",
              out_topic,
              "-mqtt-topic-rc-steering",
              in_topic,
              "-mqtt-topic-tf-steering",
              side_topics + "/tf",
              "-mqtt-topic-drive-mode",
              side_topics + "/mode"};
    }
    std::vector<std::string> argv = {program,   "127.0.0.1", std::to_string(port),
                                     client_id, in_topic,    out_topic};
    if (!tcp_nodelay) argv.push_back("no-tcp-nodelay");
    return argv;
  }
};

// The end of what a relay wrote.
std::string Tail(const testsupport::ChildProcess& process, std::size_t max_bytes = 2000) {
  std::string text = process.Stdout() + process.Stderr();
  if (text.size() > max_bytes) text = "..." + text.substr(text.size() - max_bytes);
  return text;
}

// The harness's environment, which the relays get as it is.
std::vector<std::string> Environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// A relay that dies with the harness (its run is bounded by an alarm) and in a process group of its
// own: a Ctrl-C at the terminal reaches the harness alone, which then stops the children in order.
std::unique_ptr<testsupport::ChildProcess> StartRelay(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& extra_env) {
  std::vector<std::string> env = Environment();
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  testsupport::SpawnOptions spawn{argv.at(0), argv, std::move(env)};
  spawn.die_with_parent = true;
  spawn.own_process_group = true;
  return std::make_unique<testsupport::ChildProcess>(std::move(spawn));
}

void MeasureConnectTimes(std::vector<Path*>& relays, int runs) {
  for (int run = 0; run < runs; ++run) {
    for (Path* p : relays) {
      if (!p->info.available || !p->info.connect_error.empty()) continue;
      e2e::ConnectProbe probe;
      int64_t elapsed = 0;
      rc::Error err = probe.Listen();
      if (!err) err = probe.Measure(p->Argv(probe.port()), Environment(), 5'000'000'000, elapsed);
      if (err) {
        p->info.connect_error = err.message();
        p->info.connect_ns.clear();
      } else {
        p->info.connect_ns.push_back(elapsed);
      }
    }
  }
}

// The 1-, 5- and 15-minute load averages, as /proc/loadavg has them.
std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The processor's name, as the first "model name" line of /proc/cpuinfo has it.
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
  }
  return "";
}

// The kernel's throttling of real-time threads, "950000 of 1000000 µs" (-1: none).
std::string RtThrottling() {
  std::string runtime, period;
  std::ifstream("/proc/sys/kernel/sched_rt_runtime_us") >> runtime;
  std::ifstream("/proc/sys/kernel/sched_rt_period_us") >> period;
  return runtime + " of " + period + " µs";
}

std::string JoinCpus(const std::vector<int>& cpus) {
  std::string text;
  for (int c : cpus) text += (text.empty() ? "" : ",") + std::to_string(c);
  return text;
}

int Fail(const std::string& message) {
  std::cerr << "e2e_bench: " << message << "\n";
  return 1;
}

// The conditions every scenario runs under, in the order of the first round.
std::vector<std::pair<bool, bool>> Conditions(const Settings& s) {  // (loaded, realtime)
  std::vector<std::pair<bool, bool>> out = {{false, false}};
  if (s.load.threads > 0) out.emplace_back(true, false);
  if (s.realtime > 0) out.emplace_back(false, true);
  if (s.load.threads > 0 && s.realtime > 0) out.emplace_back(true, true);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (auto err = ParseArgs(argc, argv, settings)) {
    std::cerr << "e2e_bench: " << err.message() << " (--help lists the options)\n";
    return 2;
  }
  const std::vector<std::pair<bool, bool>> conditions = Conditions(settings);
  const double kConditions = static_cast<double>(conditions.size());
  // The whole run is bounded: past the budget the harness dies, and its children with it (they hold a
  // parent-death signal). Per slice: its load, at most 1 s of drain, and slack; a traced slice also
  // waits for the tracer to attach and to end (at most 5 s each).
  const int kPaths = settings.compare.empty() ? 4 : 5, kRelays = kPaths - 1;
  const double scenarios = static_cast<double>(settings.rates.size() + settings.windows.size()) * kConditions;
  const double slices = scenarios * kPaths * static_cast<double>(settings.rounds);
  const double traced =
      settings.trace == e2e::SyscallTracer::Tool::kNone ? 0 : scenarios * kRelays * settings.rounds;
  // An open-loop slice lasts longer than its share of --seconds when it must send --min-payloads.
  double sending = settings.seconds * static_cast<double>(settings.windows.size());
  for (int64_t rate : settings.rates) {
    sending += std::max(settings.seconds, static_cast<double>(settings.min_payloads) * settings.rounds /
                                              static_cast<double>(rate));
  }
  const double budget = sending * kConditions * kPaths + slices * 1.5 + traced * 11 +
                        settings.connect_runs * kRelays * 5 + kPaths * 11 + 60;
  alarm(static_cast<unsigned>(budget));
  // SIGINT and SIGTERM end the run after the current slice, with the usual clean-up and partial results.
  struct sigaction stop_action {};
  stop_action.sa_handler = [](int) { g_stop_requested = 1; };
  stop_action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &stop_action, nullptr);
  sigaction(SIGTERM, &stop_action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // Wake-ups of the open-loop sender on time, not up to 50 µs late.
  prctl(PR_SET_TIMERSLACK, 1UL);

  const std::string load_at_start = LoadAverage();
  e2e::MosquittoLibrary library;

  // Fail before the measurement, not after it, when the results cannot be written.
  if (!std::ofstream(settings.results)) return Fail("cannot write " + settings.results);

  std::vector<Path> paths(kPaths);
  paths[0].info = {"A direct", false, true, "publisher → broker → receiver, one hop", {}, {}, {}, {}, {}};
  paths[0].in_topic = paths[0].out_topic = "e2e/a";
  paths[1].kind = Path::Kind::kRcSteering;
  paths[1].info = {"B rc-steering", true, true, "", {}, {}, {}, {}, {}};
  paths[1].in_topic = "e2e/b/rc";
  paths[1].out_topic = "e2e/b/out";
  paths[1].client_id = "e2e-rc-steering";
  paths[1].side_topics = "e2e/b";
  paths[1].program = settings.rc_steering;
  paths[2].kind = Path::Kind::kMosqRelay;
  paths[2].info = {"C mosq_relay", true, true, "", {}, {}, {}, {}, {}};
  paths[2].in_topic = "e2e/c/in";
  paths[2].out_topic = "e2e/c/out";
  paths[2].client_id = "e2e-mosq-relay";
  paths[2].program = settings.mosq_relay;
  paths[3].kind = Path::Kind::kMosqRelay;
  paths[3].info = {"D mosq_relay (no TCP_NODELAY)", true, true, "", {}, {}, {}, {}, {}};
  paths[3].in_topic = "e2e/d/in";
  paths[3].out_topic = "e2e/d/out";
  paths[3].client_id = "e2e-mosq-relay-nagle";
  paths[3].program = settings.mosq_relay;
  paths[3].tcp_nodelay = false;
  if (!settings.compare.empty()) {
    paths[4].kind = Path::Kind::kRcSteering;
    paths[4].info = {"E rc-steering (compare)", true, true, "", {}, {}, {}, {}, {}};
    paths[4].info.note = settings.compare + ", the same route as B: the build B is compared with";
    paths[4].in_topic = "e2e/e/rc";
    paths[4].out_topic = "e2e/e/out";
    paths[4].client_id = "e2e-rc-steering-compare";
    paths[4].side_topics = "e2e/e";
    paths[4].program = settings.compare;
  }
  if (settings.rc_steering.empty()) {
    paths[1].info.available = false;
    paths[1].info.note = "not measured: no rc-steering binary (give --rc-steering PATH)";
  } else {
    paths[1].info.note = settings.rc_steering + " in mode USER, radio-command topic → output topic, two hops";
  }
  paths[2].info.note =
      "libmosquitto relay (threaded loop, republish from the message callback, QoS 0, "
      "TCP_NODELAY), two hops";
  paths[3].info.note = "the same libmosquitto relay without TCP_NODELAY (Nagle's algorithm on), two hops";
  // The value the real-time drop-in of the unit gives the service: its io and delivery threads real-time.
  const std::string scheduling =
      "io=fifo:" + std::to_string(settings.realtime) + ",delivery=fifo:" + std::to_string(settings.realtime);
  if (settings.realtime > 0) {
    for (Path& p : paths)
      if (p.kind == Path::Kind::kRcSteering)
        p.env = {std::string(rc::kSchedulingVariable) + "=" + scheduling};
  }

  for (Path& p : paths) {
    if (settings.paths.find(p.info.name[0]) != std::string::npos || !p.info.available) continue;
    p.info.available = false;
    p.info.note = "not measured: left out by --paths";
  }

  std::vector<Path*> relays;
  for (std::size_t i = 1; i < paths.size(); ++i) relays.push_back(&paths[i]);
  MeasureConnectTimes(relays, settings.connect_runs);

  // The broker logs errors and warnings only: a line per message would load it.
  testsupport::MosquittoOptions broker_options;
  broker_options.binary = settings.mosquitto;
  broker_options.extra_config = "set_tcp_nodelay true\n";
  broker_options.log_types = {"error", "warning"};
  broker_options.start_timeout = std::chrono::seconds(5);
  broker_options.own_process_group = true;
  testsupport::Mosquitto broker(broker_options);
  if (!broker.ok()) return Fail(broker.error());

  e2e::Receiver receiver;
  if (auto err = receiver.Connect(broker.port(), "e2e-receiver",
                                  {"e2e/a", "e2e/b/out", "e2e/c/out", "e2e/d/out", "e2e/e/out"})) {
    return Fail(err.message());
  }
  e2e::Publisher publisher;
  if (auto err = publisher.Connect(broker.port(), "e2e-publisher")) return Fail(err.message());

  uint32_t run = 1;
  for (Path& p : paths) {
    if (!p.info.available) continue;
    if (!p.program.empty()) {
      p.process = StartRelay(p.Argv(broker.port()), p.env);
      if (!p.process->ok()) {
        p.info.available = false;
        p.info.note = "not measured: cannot start " + p.program + ": " + p.process->spawn_error();
        p.process.reset();
        continue;
      }
    }
    if (auto err = e2e::WaitPathReady(publisher, receiver, p.in_topic, run++, 10'000'000'000)) {
      if (p.program.empty()) return Fail("direct path: " + err.message());
      std::cerr << "e2e_bench: " << p.info.name << " does not relay: " << err.message() << "\n"
                << (p.process ? Tail(*p.process) : "") << "\n";
      p.info.available = false;
      p.info.note = "not measured: " + err.message();
      if (p.process) p.process->Stop(std::chrono::seconds(2));
    }
  }

  // The realtime condition's threads: the broker's and mosq_relay's all (as CPUSchedulingPolicy= sets
  // a whole process), rc-steering's those it made real-time itself, and the harness's publishing
  // thread (this one) and receiving thread. Outside the condition they run under SCHED_OTHER.
  e2e::Realtime realtime(settings.realtime);
  if (settings.realtime > 0) {
    if (rc::Error err = e2e::SetRtTimeLimit(broker.pid(), settings.broker_rttime)) return Fail(err.message());
    realtime.AddProcess(broker.pid());
    realtime.AddThreads({static_cast<pid_t>(gettid()), receiver.network_thread()});
    for (Path& p : paths) {
      if (!p.process || !p.info.available) continue;
      if (rc::Error err = e2e::SetRtTimeLimit(p.process->pid(), settings.rttime)) return Fail(err.message());
      if (p.kind == Path::Kind::kMosqRelay) {
        realtime.AddProcess(p.process->pid());
        p.info.note += "; realtime: every thread under SCHED_FIFO " + std::to_string(settings.realtime);
        continue;
      }
      const std::vector<pid_t> own = e2e::RealtimeThreads(p.process->pid());
      realtime.AddThreads(own);
      p.info.note += "; realtime: " + std::to_string(own.size()) + " threads under SCHED_FIFO " +
                     std::to_string(settings.realtime) + " from " + rc::kSchedulingVariable + "=" +
                     scheduling;
      if (own.size() != 2) {
        std::cerr << "e2e_bench: " << p.info.name << " made " << own.size() << " threads real-time from "
                  << rc::kSchedulingVariable << ", not its io and delivery threads\n";
      }
    }
    // Tried once before the measurement: without the right to it the run would only fail later.
    if (rc::Error err = realtime.Enter()) {
      return Fail("--realtime: " + err.message() + " (real-time scheduling of other processes needs root)");
    }
    if (rc::Error err = realtime.Leave()) return Fail("--realtime: " + err.message());
  }
  e2e::LoadSettings load_settings = settings.load;
  load_settings.cpus = e2e::UsableCpus();
  e2e::Load load(load_settings);

  e2e::Run report;
  report.context.rounds = settings.rounds;
  if (settings.trace == e2e::SyscallTracer::Tool::kPerf) report.context.tracer = "perf stat";
  if (settings.trace == e2e::SyscallTracer::Tool::kStrace) report.context.tracer = "strace -c -f";
  e2e::SliceSettings slice;
  slice.seconds = settings.seconds / settings.rounds;
  slice.min_payloads = static_cast<uint64_t>(settings.min_payloads);
  // Every scenario under every condition, the conditions of a scenario side by side.
  for (int64_t rate : settings.rates) {
    for (auto [loaded, rt] : conditions)
      report.scenarios.push_back({e2e::Scenario::Kind::kOpenLoop, rate, loaded, rt});
  }
  for (int64_t window : settings.windows) {
    for (auto [loaded, rt] : conditions)
      report.scenarios.push_back({e2e::Scenario::Kind::kWindow, window, loaded, rt});
  }
  report.slices.assign(report.scenarios.size(), std::vector<std::vector<e2e::SliceResult>>(paths.size()));

  // What each relay holds once it relays, before any load.
  for (Path& p : paths)
    if (p.process && p.info.available) p.info.memory_idle = e2e::ReadMemory(p.process->pid());

  // A short unrecorded slice per path first: connections, caches and page tables warm up.
  e2e::SliceSettings warm_up = slice;
  warm_up.seconds = 0.2;
  for (Path& p : paths) {
    if (!p.info.available) continue;
    e2e::SliceResult ignored;
    if (auto err = e2e::RunSlice(publisher, receiver, p.in_topic, {e2e::Scenario::Kind::kOpenLoop, 1000},
                                 warm_up, run++, -1, -1, ignored)) {
      return Fail(p.info.name + ", warm-up: " + err.message());
    }
  }

  // Round by round, every scenario under every condition, every path: the slices of one round run
  // close together in time, so that the ratios taken within a round compare paths (and conditions)
  // under the same load of the machine. The path that goes first changes from round to round, and so
  // does the condition. A condition holds for a block of slices, one per path: the load threads run
  // and the threads are real-time for the whole block.
  const std::size_t per_scenario = conditions.size();
  for (int round = 0; round < settings.rounds && !g_stop_requested; ++round) {
    for (std::size_t base = 0; base < report.scenarios.size() && !g_stop_requested; base += per_scenario) {
      for (std::size_t c = 0; c < per_scenario && !g_stop_requested; ++c) {
        const std::size_t si = base + (c + static_cast<std::size_t>(round)) % per_scenario;
        const e2e::Scenario& scenario = report.scenarios[si];
        if (scenario.loaded) {
          if (rc::Error err = load.Start()) return Fail(err.message());
        }
        if (scenario.realtime) {
          if (rc::Error err = realtime.Enter()) return Fail("realtime: " + err.message());
        }
        for (std::size_t k = 0; k < paths.size() && !g_stop_requested; ++k) {
          const std::size_t pi = (k + static_cast<std::size_t>(round)) % paths.size();
          Path& p = paths[pi];
          if (!p.info.available) continue;
          const std::string what = p.info.name + ", " + scenario.label();
          e2e::SyscallTracer tracer;
          const bool trace = settings.trace != e2e::SyscallTracer::Tool::kNone && !p.program.empty();
          if (trace) {
            if (auto err = tracer.Start(settings.trace, p.process->pid()))
              return Fail(what + ", tracer: " + err.message());
          }
          e2e::SliceResult result;
          rc::Error err = e2e::RunSlice(publisher, receiver, p.in_topic, scenario, slice, run++,
                                        p.process ? p.process->pid() : -1, broker.pid(), result);
          if (err) return Fail(what + ": " + err.message());
          // The counts are a cross-check: a tracer that failed costs this slice its counts, not the run.
          if (trace) {
            if (auto trace_err = tracer.Finish(result.relay_syscalls))
              std::cerr << "e2e_bench: " << what << ", tracer: " << trace_err.message() << "\n";
          }
          result.round = round;
          report.slices[si][pi].push_back(std::move(result));
          if (p.process && p.process->Wait(std::chrono::milliseconds(0))) {
            std::cerr << "e2e_bench: " << p.info.name << " ended during the run\n"
                      << Tail(*p.process) << "\n";
            p.info.available = false;
            p.info.note += "; ended during " + scenario.label() + ", round " + std::to_string(round + 1) +
                           ": " + p.process->Wait(std::chrono::milliseconds(0))->describe();
          }
        }
        if (scenario.realtime) {
          if (rc::Error err = realtime.Leave()) return Fail("realtime: " + err.message());
        }
        if (scenario.loaded) load.Stop();
      }
    }
  }

  for (Path& p : paths) {
    if (!p.process || p.process->Wait(std::chrono::milliseconds(0))) continue;
    p.info.peak_rss_kib = e2e::PeakRssKib(p.process->pid());
    p.info.memory_after_load = e2e::ReadMemory(p.process->pid());
    if (p.process->Stop(std::chrono::seconds(5))) {
      p.info.note += "; after SIGTERM: " + p.process->Wait(std::chrono::milliseconds(0))->describe();
    } else {
      p.info.note += "; did not stop within 5 s of SIGTERM, killed";
    }
  }
  broker.stop();

  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  e2e::RunContext& context = report.context;
  context.interrupted = g_stop_requested != 0;
  context.broker = "mosquitto on 127.0.0.1, 64-byte QoS 0 payloads";
  context.slice_s = slice.seconds;
  context.cpus_online = sysconf(_SC_NPROCESSORS_ONLN);
  context.cpus_usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : -1;
  context.cpu_model = CpuModel();
  context.load_at_start = load_at_start;
  context.load_at_end = LoadAverage();
  context.min_payloads = settings.min_payloads;
  for (auto [loaded, rt] : conditions) {
    const std::string name = !loaded && !rt ? "quiet"
                             : loaded && rt ? "loaded realtime"
                             : loaded       ? "loaded"
                                            : "realtime";
    context.conditions += (context.conditions.empty() ? "" : ", ") + name;
  }
  context.load_threads = settings.load.threads;
  context.load_kind = e2e::LoadKindName(settings.load.kind);
  context.load_mib = settings.load.mib;
  context.load_cpus = JoinCpus(load_settings.cpus);
  context.realtime_priority = settings.realtime;
  context.rttime = settings.rttime.text();
  context.broker_rttime = settings.broker_rttime.text();
  context.rc_steering_scheduling = scheduling;
  context.rt_throttling = RtThrottling();
  for (Path& p : paths) report.paths.push_back(p.info);
  if (auto err = e2e::WriteResults(settings.results, report)) return Fail(err.message());
  std::cerr << "e2e_bench: results in " << settings.results << "\n";
  return 0;
}
