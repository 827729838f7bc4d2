/*
 * Builds a throwaway RabbitMQ cluster for tests and drives faults against its nodes. Construction
 * has a fixed order: temporary directory and configuration, epmd, node processes, joining, then
 * HAProxy; the first step that fails ends it with ok_ still false. Afterwards the fault methods
 * signal a node's process, and the queries run rabbitmqctl and parse its JSON line by line. Nodes
 * are addressed by their index in nodes_, and a node's frozen flag keeps default queries away from
 * a process that cannot answer. Failures leave their reason in error_, which a later success does
 * not clear.
 */
#include "tests/cluster/rabbitmq_cluster.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/ports.hpp"

namespace cluster {

namespace fs = std::filesystem;
using testsupport::Accepts;
using testsupport::ChildProcess;
using testsupport::FreePort;
using testsupport::ReadFile;
using testsupport::ServerOptions;
using testsupport::Tail;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kServer = "/usr/lib/rabbitmq/bin/rabbitmq-server";  // the script, not the su wrapper
constexpr const char* kCtl = "/usr/lib/rabbitmq/bin/rabbitmqctl";
constexpr const char* kEpmd = "/usr/bin/epmd";
constexpr const char* kHaproxy = "/usr/sbin/haproxy";
constexpr int kCtlPorts = 10;  // rabbitmqctl listens on one of these while it runs

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

bool Running(const std::unique_ptr<ChildProcess>& process) { return process && process->running(); }

// Replaces the file's contents and sets its mode afterwards, so that even a 0400 file can be
// written first. The inner scope closes the stream before the mode changes.
bool WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

// `count` consecutive loopback ports that were free a moment ago.
std::uint16_t FreePortRange(int count) {
  std::mt19937 rng(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The base lies in 20000 to 29999, so a range of 10 ends at 30008 at the latest, below 32768,
    // where Linux by default starts handing out ports to outgoing connections.
    const auto base = static_cast<std::uint16_t>(20000 + rng() % 10000);
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      // A port counts as free when nothing accepts a connection on it. Nothing is reserved, so
      // another process can still take the port before it is used.
      free = !Accepts("127.0.0.1", static_cast<std::uint16_t>(base + i));
    }
    if (free) return base;
  }
  // Port 0 tells the caller that 200 attempts found no free range.
  return 0;
}

std::string RandomCookie() {
  std::mt19937 rng(std::random_device{}());
  std::string s;
  for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>('A' + rng() % 26));
  return s;
}

// The value of `"key":` on one line of rabbitmqctl's JSON output: a string without its quotes, or the
// digits of a number.
std::optional<std::string> JsonField(const std::string& line, const std::string& key) {
  // The quotes and the colon are part of the search text, so looking for "port" does not match a
  // field such as "peer_port". For {"client_id":"a","port":1883} and the key port, the scan starts
  // at the 1 and returns 1883. Only the first match on the line is read, so each object must be on
  // a line of its own.
  const std::string k = "\"" + key + "\":";
  const auto at = line.find(k);
  if (at == std::string::npos) return std::nullopt;
  std::size_t i = at + k.size();
  if (i < line.size() && line[i] == '"') {
    const auto end = line.find('"', i + 1);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(i + 1, end - i - 1);
  }
  std::size_t j = i;
  while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) ++j;
  // No digit at this place means a value of another kind, such as null, true or a negative number;
  // it is reported like an absent field.
  if (j == i) return std::nullopt;
  return line.substr(i, j - i);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

std::vector<std::uint16_t> ParseConnectionPorts(const std::string& json, const std::string& client_id) {
  std::vector<std::uint16_t> ports;
  for (const std::string& line : Lines(json)) {
    // A line without a client_id field gives nullopt, which compares unequal to any string, so the
    // brackets and blank lines of the listing are skipped here too.
    if (JsonField(line, "client_id") != client_id) continue;
    if (auto port = JsonField(line, "port")) ports.push_back(static_cast<std::uint16_t>(std::stoi(*port)));
  }
  return ports;
}

std::vector<int> ParseQueueConsumers(const std::string& json, const std::string& client_id) {
  std::vector<int> consumers;
  // The closing "qos" bounds the client id: the stem for client a, mqtt-subscription-aqos, does
  // not match the queue of client ab, which starts with mqtt-subscription-abqos.
  const std::string stem = "mqtt-subscription-" + client_id + "qos";
  for (const std::string& line : Lines(json)) {
    const auto name = JsonField(line, "name");
    if (!name || name->rfind(stem, 0) != 0) continue;
    const auto n = JsonField(line, "consumers");
    // A matching queue without a readable count still gets an entry, -1, so the size of the result
    // remains the number of queues found.
    consumers.push_back(n ? std::stoi(*n) : -1);
  }
  return consumers;
}

std::optional<std::string> RabbitCluster::Missing(bool with_haproxy) {
  if (!Executable(kServer) || !Executable(kCtl)) return "no rabbitmq-server (Debian package rabbitmq-server)";
  if (!Executable(kEpmd)) return "no epmd (Debian package erlang-base)";
  if (with_haproxy && !Executable(kHaproxy)) return "no haproxy (Debian package haproxy)";
  return std::nullopt;
}

// On failure the constructor returns early and does not throw; whatever was already started stays
// up until the destructor, so Logs can still be read for the message.
RabbitCluster::RabbitCluster(ClusterOptions options) : options_(std::move(options)) {
  if (auto missing = Missing(!options_.haproxy_config.empty())) {
    Fail(*missing);
    return;
  }
  if (!Prepare() || !StartEpmd()) return;
  std::vector<int> all;
  // The nodes are spawned without waiting in between, so their slow starts overlap; one wait then
  // covers them together.
  for (int i = 0; i < size(); ++i) {
    if (!SpawnNode(i)) return;
    all.push_back(i);
  }
  if (!WaitListening(all, options_.start_timeout)) return;
  // Node 0 is the seed that the others join, so the loop starts at 1. The joins run one after
  // another, each finished before the next begins.
  for (int i = 1; i < size(); ++i) {
    if (!Join(i)) return;
  }
  // Asks node 0 explicitly, so the count comes from the cluster the others were told to join.
  if (!WaitRunningNodes(size(), options_.start_timeout, 0)) return;
  if (!options_.haproxy_config.empty() && !StartHaproxy()) return;
  ok_ = true;
}

RabbitCluster::~RabbitCluster() {
  // The processes go before the directory, because they keep logs and data in it while they live.
  haproxy_.reset();  // each killed and reaped
  for (auto& n : nodes_) n->process.reset();
  epmd_.reset();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Returns false so that a bool method can record the reason and leave in one statement.
bool RabbitCluster::Fail(std::string why) {
  error_ = std::move(why);
  return false;
}

bool RabbitCluster::Prepare() {
  std::string tmpl = (fs::temp_directory_path() / "rc-rabbitmq-XXXXXX").string();
  // mkdtemp replaces the X's in place. dir_ is set only after it succeeds, so after a failure the
  // destructor has no directory to remove.
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(std::string("mkdtemp: ") + std::strerror(errno));
  dir_ = tmpl;
  // Nodes and rabbitmqctl find the shared cookie in $HOME; Erlang insists on mode 400.
  if (!WriteFile(dir_ + "/.erlang.cookie", RandomCookie(), 0400)) return Fail("cannot write the cookie");
  epmd_port_ = FreePort();
  ctl_port_min_ = FreePortRange(kCtlPorts);
  if (epmd_port_ == 0 || ctl_port_min_ == 0) return Fail("no free loopback ports");
  std::string plugins;
  // Builds the inside of an Erlang list: two plugins a and b become "a,b", written below as
  // "[a,b]." with the full stop that ends the term.
  for (const auto& p : options_.plugins) plugins += (plugins.empty() ? "" : ",") + p;
  // Distinct names per run keep two clusters of one machine apart even on a shared epmd.
  const std::string stem = "rc" + std::to_string(::getpid() % 100000) + "n";
  for (int i = 0; i < options_.nodes; ++i) {
    auto n = std::make_unique<Node>();
    n->name = stem + std::to_string(i + 1) + "@localhost";
    n->dir = dir_ + "/node" + std::to_string(i + 1);
    n->mqtt = FreePort();
    n->amqp = FreePort();
    n->dist = FreePort();
    std::error_code ec;
    fs::create_directories(n->dir + "/mnesia", ec);
    fs::create_directories(n->dir + "/log", ec);
    fs::create_directories(n->dir + "/conf.d", ec);
    if (ec) return Fail("cannot make " + n->dir + ": " + ec.message());
    std::ostringstream conf;
    conf << "listeners.tcp.default = 127.0.0.1:" << n->amqp << "\n"
         << "mqtt.listeners.tcp.default = 127.0.0.1:" << n->mqtt << "\n"
         << "mqtt.allow_anonymous = true\n"
         // Clients of the network tests come from other addresses than loopback.
         << "loopback_users = none\n"
         << "cluster_partition_handling = " << options_.partition_handling << "\n"
         << "net_ticktime = " << options_.net_ticktime_s << "\n"
         << "log.file.level = info\n"
         << "log.console = false\n"
         << options_.extra_config;
    // A call from a live node to a frozen one (is that queue's process alive?) waits at most this
    // long for the connection between them.
    const std::string advanced =
        "[{kernel, [{net_setuptime, " + std::to_string(options_.net_setuptime_s) + "}]}" +
        (options_.extra_advanced_config.empty() ? "" : ", " + options_.extra_advanced_config) + "].\n";
    if (!WriteFile(n->dir + "/rabbitmq.conf", conf.str()) ||
        !WriteFile(n->dir + "/advanced.config", advanced) ||
        !WriteFile(n->dir + "/enabled_plugins", "[" + plugins + "].\n") ||
        !WriteFile(n->dir + "/rabbitmq-env.conf", "")) {
      return Fail("cannot write the configuration in " + n->dir);
    }
    nodes_.push_back(std::move(n));
  }
  return true;
}

// Must succeed before a node is spawned: the nodes run with -start_epmd false and would find no
// name service to register with.
bool RabbitCluster::StartEpmd() {
  epmd_ = std::make_unique<ChildProcess>(
      ServerOptions(kEpmd, {"epmd", "-port", std::to_string(epmd_port_), "-address", "127.0.0.1"},
                    {"PATH=/usr/bin:/bin", "HOME=" + dir_}, dir_ + "/epmd.log"));
  if (!epmd_->ok()) return Fail("epmd: " + epmd_->spawn_error());
  const auto deadline = Clock::now() + 10s;
  while (!Accepts("127.0.0.1", epmd_port_)) {
    // Checking the process as well as the clock reports an epmd that exits at once without waiting
    // out the 10 s.
    if (!epmd_->running() || Clock::now() >= deadline) {
      return Fail("epmd did not listen (" + epmd_->how_ended() + "): " + ReadFile(dir_ + "/epmd.log"));
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The environment shared by rabbitmqctl and the nodes. It reads nodes_.front(), so Prepare must
// have added a node first. The port range is inclusive: a minimum of 24000 gives 24000 to 24009.
std::vector<std::string> RabbitCluster::CtlEnv() const {
  return {"PATH=/usr/lib/rabbitmq/bin:/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_, "LANG=C.UTF-8",
          "LC_ALL=C.UTF-8", "ERL_EPMD_PORT=" + std::to_string(epmd_port_), "ERL_EPMD_ADDRESS=127.0.0.1",
          "RABBITMQ_CTL_DIST_PORT_MIN=" + std::to_string(ctl_port_min_),
          "RABBITMQ_CTL_DIST_PORT_MAX=" + std::to_string(ctl_port_min_ + kCtlPorts - 1),
          // The CLI knows the plugin's commands (list_mqtt_connections) from the enabled-plugins file.
          "RABBITMQ_ENABLED_PLUGINS_FILE=" + nodes_.front()->dir + "/enabled_plugins",
          "RABBITMQ_CONF_ENV_FILE=" + nodes_.front()->dir + "/rabbitmq-env.conf"};
}

// Starts from the CtlEnv entries, so a node uses the same cookie directory and epmd as
// rabbitmqctl, and then puts the node's own paths in place of those of the first node.
std::vector<std::string> RabbitCluster::NodeEnv(const Node& n) const {
  std::vector<std::string> env = CtlEnv();
  const std::vector<std::string> more = {
      "RABBITMQ_NODENAME=" + n.name,
      "RABBITMQ_MNESIA_BASE=" + n.dir + "/mnesia",
      "RABBITMQ_LOG_BASE=" + n.dir + "/log",
      "RABBITMQ_CONFIG_FILE=" + n.dir + "/rabbitmq.conf",
      "RABBITMQ_CONFIG_FILES=" + n.dir + "/conf.d",
      "RABBITMQ_ADVANCED_CONFIG_FILE=" + n.dir + "/advanced.config",
      "RABBITMQ_ENABLED_PLUGINS_FILE=" + n.dir + "/enabled_plugins",
      "RABBITMQ_FEATURE_FLAGS_FILE=" + n.dir + "/feature_flags",
      "RABBITMQ_PID_FILE=" + n.dir + "/pid",
      "RABBITMQ_CONF_ENV_FILE=" + n.dir + "/rabbitmq-env.conf",
      "RABBITMQ_DIST_PORT=" + std::to_string(n.dist),
      // The script then execs the VM itself, so the process id is the node's; -noinput keeps the
      // Erlang shell off standard input, and our epmd is the only one.
      "RABBITMQ_ALLOW_INPUT=1",
      "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-noinput -start_epmd false -kernel inet_dist_use_interface "
      "{127,0,0,1}",
  };
  // Later entries would not override earlier ones for every program: replace, do not append.
  for (const std::string& m : more) {
    // The key keeps its equals sign, so RABBITMQ_CONFIG_FILE= does not also match an entry for
    // RABBITMQ_CONFIG_FILES.
    const std::string key = m.substr(0, m.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.rfind(key, 0) == 0; });
    env.push_back(m);
  }
  return env;
}

// Returns as soon as the process exists; WaitListening tells when it is usable. A new process
// starts unfrozen, so the flag left by a node killed while frozen is cleared here.
bool RabbitCluster::SpawnNode(int i) {
  Node& n = *nodes_[i];
  auto options = ServerOptions(kServer, {"rabbitmq-server"}, NodeEnv(n), n.dir + "/console.log");
  options.cwd = n.dir;
  n.frozen = false;
  n.process = std::make_unique<ChildProcess>(std::move(options));
  if (!n.process->ok()) return Fail(n.name + ": " + n.process->spawn_error());
  return true;
}

bool RabbitCluster::WaitListening(const std::vector<int>& which, std::chrono::milliseconds timeout) {
  // One deadline covers the whole list, so time spent on the first node is taken from the others.
  // Since a connection is tried before the clock is read, a node that already listens passes even
  // with a zero or negative timeout.
  const auto deadline = Clock::now() + timeout;
  for (int i : which) {
    Node& n = *nodes_[i];
    while (!Accepts("127.0.0.1", n.mqtt)) {
      // A node that has died will never listen, so its log is reported at once. Start relies on
      // this early return to tell a dead node from a slow one.
      if (!Running(n.process)) {
        return Fail(n.name + " ended while starting (" + n.process->how_ended() + "):\n" + Tail(Logs(i)));
      }
      if (Clock::now() >= deadline)
        return Fail(n.name + " did not listen for MQTT in time:\n" + Tail(Logs(i)));
      std::this_thread::sleep_for(50ms);
    }
  }
  return true;
}

// stop_app stops the broker but leaves the Erlang VM running, so the child process survives and
// can take the next two commands. A node can join only while its broker is stopped. start_app
// opens the listeners again, hence the wait at the end.
bool RabbitCluster::Join(int i) {
  const std::string first = nodes_[0]->name;
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"stop_app"}, {"join_cluster", first}, {"start_app"}}) {
    CtlResult r = Ctl(i, step, 60s);
    if (!r.ok) return Fail(nodes_[i]->name + ": rabbitmqctl " + step[0] + ": " + r.error);
  }
  return WaitListening({i}, options_.start_timeout);
}

bool RabbitCluster::StartHaproxy() {
  front_port_ = FreePort();
  std::ifstream in(options_.haproxy_config);
  if (!in) return Fail("cannot read " + options_.haproxy_config);
  // The loopback address comes first and is skipped among the caller's addresses, since binding it
  // twice on one port would conflict. It must be there because the wait below connects to it.
  std::vector<std::string> addresses = {"127.0.0.1"};
  for (const auto& a : options_.front_addresses) {
    if (a != "127.0.0.1") addresses.push_back(a);
  }
  std::ostringstream out;
  bool servers_written = false;
  for (std::string line; std::getline(in, line);) {
    const auto first = line.find_first_not_of(" \t");
    const std::string word =
        first == std::string::npos ? "" : line.substr(first, line.find_first_of(" \t", first) - first);
    const std::string indent = first == std::string::npos ? "" : line.substr(0, first);
    if (word == "bind") {
      for (const auto& a : addresses) out << indent << "bind " << a << ":" << front_port_ << "\n";
    } else if (word == "server") {
      // The first server line is replaced by one line for each node and the later ones are
      // dropped, so a template with three servers also serves a cluster of five. Options on the
      // template's server lines are not carried over.
      if (servers_written) continue;
      for (int i = 0; i < size(); ++i) {
        out << indent << "server rabbit" << i + 1 << " 127.0.0.1:" << nodes_[i]->mqtt << "\n";
      }
      servers_written = true;
    } else {
      out << line << "\n";
    }
  }
  const std::string cfg = dir_ + "/haproxy.cfg";
  if (!WriteFile(cfg, out.str())) return Fail("cannot write " + cfg);
  haproxy_ = std::make_unique<ChildProcess>(ServerOptions(
      kHaproxy, {"haproxy", "-db", "-f", cfg}, {"PATH=/usr/sbin:/usr/bin:/bin"}, dir_ + "/haproxy.log"));
  if (!haproxy_->ok()) return Fail("haproxy: " + haproxy_->spawn_error());
  const auto deadline = Clock::now() + 10s;
  while (!Accepts("127.0.0.1", front_port_)) {
    if (!haproxy_->running() || Clock::now() >= deadline) {
      return Fail("haproxy did not listen (" + haproxy_->how_ended() + "):\n" + HaproxyLog());
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The index is checked by at(), which throws std::out_of_range for a node that does not exist.
std::uint16_t RabbitCluster::mqtt_port(int node) const { return nodes_.at(node)->mqtt; }
std::string RabbitCluster::node_name(int node) const { return nodes_.at(node)->name; }
pid_t RabbitCluster::pid(int node) const {
  const auto& process = nodes_.at(node)->process;
  return process ? process->pid() : -1;
}

int RabbitCluster::NodeOfPort(std::uint16_t port) const {
  for (int i = 0; i < size(); ++i) {
    if (nodes_[i]->mqtt == port) return i;
  }
  return -1;
}

bool RabbitCluster::running(int node) { return Running(nodes_.at(node)->process); }

// SIGKILL ends a stopped process too, so a frozen node needs no Resume first. Its frozen flag
// stays set until the next spawn.
bool RabbitCluster::Kill(int node) {
  const auto& process = nodes_.at(node)->process;
  if (!process || !process->Kill()) return Fail(node_name(node) + " was not running");
  return true;
}

bool RabbitCluster::Stop(int node) {
  Node& n = *nodes_.at(node);
  if (!Running(n.process)) return Fail(n.name + " was not running");
  n.frozen = false;
  n.process->Signal(SIGCONT);  // a frozen node cannot act on the SIGTERM
  // A clean stop takes a few seconds; past a minute it is no longer clean.
  n.process->Stop(60s);
  return true;
}

// Keeps trying until one deadline that spans the attempts, each getting the time that remains.
// After a success error() may still hold the message of an earlier attempt, so the return value
// decides.
bool RabbitCluster::Start(int node) {
  Node& n = *nodes_.at(node);
  if (Running(n.process)) return Fail(n.name + " is running");
  // Its folders remember the cluster, so it rejoins by itself. Its old listening ports may be held for a
  // moment after a kill; the node then ends at once and is started again.
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    if (!SpawnNode(node)) return false;
    if (WaitListening({node},
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()))) {
      return true;
    }
    // Only a node that ended is started again. One that still runs has used up its time without
    // listening, and a second process on its folders and ports would clash with it.
    if (Running(n.process) || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(500ms);
  }
}

bool RabbitCluster::Freeze(int node) {
  Node& n = *nodes_.at(node);
  // SIGSTOP cannot be caught, and the kernel keeps the node's sockets open, so its peers see
  // silence instead of a closed connection. The flag is set only once the signal was sent.
  if (!n.process || !n.process->Signal(SIGSTOP)) return Fail(n.name + " was not running");
  n.frozen = true;
  return true;
}

bool RabbitCluster::Resume(int node) {
  Node& n = *nodes_.at(node);
  if (!n.process || !n.process->Signal(SIGCONT)) return Fail(n.name + " was not running");
  n.frozen = false;
  return true;
}

int RabbitCluster::AnyRunning() {
  for (int i = 0; i < size(); ++i) {
    // A frozen node still exists as a process, but a rabbitmqctl sent to it would hang until its
    // time-out, so it is passed over.
    if (!nodes_[i]->frozen && Running(nodes_[i]->process)) return i;
  }
  return -1;
}

// Waits for exactly `n`, so it can also wait for the others to notice that a node is gone. At
// least one query is made whatever the timeout, and as one may take 20 s, the call can outlast the
// deadline by about that much.
bool RabbitCluster::WaitRunningNodes(int n, std::chrono::milliseconds timeout, int via) {
  const auto deadline = Clock::now() + timeout;
  std::string last;
  for (;;) {
    const int node = via >= 0 ? via : AnyRunning();
    if (node >= 0) {
      CtlResult r = Ctl(node, {"cluster_status", "--formatter", "json"}, 20s);
      if (r.ok) {
        // {"running_nodes":["rc1@localhost",...],...}: count the names in that list.
        const auto at = r.output.find("\"running_nodes\":[");
        if (at != std::string::npos) {
          const auto end = r.output.find(']', at);
          int count = 0;
          // The closing quote ends each match at a whole name, and `end` keeps names from later
          // lists out: ["rc7n1@localhost","rc7n2@localhost"] counts as 2.
          for (auto p = r.output.find("@localhost\"", at); p != std::string::npos && p < end;
               p = r.output.find("@localhost\"", p + 1)) {
            ++count;
          }
          if (count == n) return true;
          last = std::to_string(count) + " running";
        }
      } else {
        last = r.error;
      }
    }
    if (Clock::now() >= deadline) {
      return Fail("the cluster did not have " + std::to_string(n) + " running nodes in time (" +
                  Tail(last, 1500) + ")");
    }
    std::this_thread::sleep_for(500ms);
  }
}

RabbitCluster::CtlResult RabbitCluster::Ctl(int node, const std::vector<std::string>& args,
                                            std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = {"-n", node_name(node)};
  argv.insert(argv.end(), args.begin(), args.end());
  // Runs in the environment of CtlEnv, which gives it this cluster's cookie and epmd instead of
  // the system's.
  ChildProcess ctl(kCtl, argv, CtlEnv());
  CtlResult r;
  if (!ctl.ok()) {
    r.error = ctl.spawn_error();
    return r;
  }
  const auto status = ctl.Wait(timeout);
  // Taken before the status is looked at, so a failed or timed-out command also hands back what it
  // printed.
  r.output = ctl.Stdout();
  if (!status) {
    r.error = "rabbitmqctl took longer than " + std::to_string(timeout.count()) + " ms";
  } else if (*status != testsupport::Exited(0)) {
    r.error = "rabbitmqctl: " + status->describe() + ": " + Tail(ctl.Stderr() + ctl.Stdout(), 1500);
  } else {
    r.ok = true;
  }
  return r;  // the ChildProcess kills a rabbitmqctl that is still running
}

// Gives one entry for each connection, so a client listed twice on a node yields its index twice;
// a port that is no node's MQTT listener yields -1. With no node to ask the result is nullopt and
// error_ keeps its old text.
std::optional<std::vector<int>> RabbitCluster::ConnectionsOf(const std::string& client_id, int via) {
  const int node = via >= 0 ? via : AnyRunning();
  if (node < 0) return std::nullopt;
  CtlResult r = Ctl(node, {"list_mqtt_connections", "client_id", "port", "--formatter", "json"});
  if (!r.ok) {
    error_ = r.error;
    return std::nullopt;
  }
  std::vector<int> out;
  for (auto port : ParseConnectionPorts(r.output, client_id)) out.push_back(NodeOfPort(port));
  return out;
}

// An empty vector means that the listing worked and found no queue for the client, unlike nullopt.
std::optional<std::vector<int>> RabbitCluster::QueuesOf(const std::string& client_id, int via) {
  const int node = via >= 0 ? via : AnyRunning();
  if (node < 0) return std::nullopt;
  CtlResult r = Ctl(node, {"list_queues", "name", "consumers", "--formatter", "json"});
  if (!r.ok) {
    error_ = r.error;
    return std::nullopt;
  }
  return ParseQueueConsumers(r.output, client_id);
}

std::string RabbitCluster::Logs(int node) const {
  const Node& n = *nodes_.at(node);
  std::string out = ReadFile(n.dir + "/console.log");
  std::error_code ec;
  // The error_code overload makes a missing log folder an empty loop instead of an exception, so
  // this also works for a node that never wrote a log.
  for (const auto& e : fs::directory_iterator(n.dir + "/log", ec)) out += ReadFile(e.path().string());
  return out;
}

std::string RabbitCluster::HaproxyLog() const { return ReadFile(dir_ + "/haproxy.log"); }

}  // namespace cluster
