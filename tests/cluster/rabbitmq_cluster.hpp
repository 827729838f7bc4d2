// tests/cluster/rabbitmq_cluster.hpp: a RabbitMQ cluster with its MQTT plugin behind HAProxy, for tests
// and benchmarks of the service against a clustered broker. N nodes on free loopback ports, each in its
// own folder under one temporary directory, a private epmd, one Erlang cookie, and HAProxy configured
// from the example configuration in scripts/ with this cluster's ports. The system's own RabbitMQ and
// HAProxy are not touched: every process here is started by the fixture and stopped by its process id,
// on every path (the destructor; and each dies with the thread that started it).
// Thread-safety: one thread drives a RabbitCluster, the one that made it.
//
//   cluster::RabbitCluster c({.nodes = 3, .haproxy_config = ...});
//   ASSERT_TRUE(c.ok()) << c.error();
//   ... clients connect to 127.0.0.1:c.front_port() (HAProxy) or c.mqtt_port(i) (node i) ...
//   c.Kill(1); c.Start(1); c.WaitRunningNodes(3, 60s);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace cluster {

struct ClusterOptions {
  int nodes = 3;
  // What the cluster does about a partition. "autoheal": once the nodes see each other again, the side
  // with fewer clients restarts and rejoins; this also heals a node that was frozen, which comes back
  // without having noticed anything. "pause_minority" pauses a node that sees the majority gone; the
  // frozen node never does, and the cluster stays split (seen here). "ignore" never heals.
  std::string partition_handling = "autoheal";
  // As the README advises (RabbitMQ's defaults are 60 and 7): the others drop a node that stops
  // answering after 10 to 12.5 s, and wait at most 2 s for a connection to another node.
  int net_ticktime_s = 10;
  int net_setuptime_s = 2;
  // More lines for each node's rabbitmq.conf ("key = value", one a line), after the ones above; and
  // more applications' settings for its advanced.config ("{rabbit, [{key, value}]}", comma-separated).
  std::string extra_config, extra_advanced_config;
  // The plugins each node runs (its enabled_plugins file); "rabbitmq_web_mqtt" adds websockets.
  std::vector<std::string> plugins = {"rabbitmq_mqtt"};
  // The HAProxy configuration to run: its "bind" lines and "server" lines are replaced by this
  // cluster's (every other line is kept as written). Empty: no HAProxy.
  std::string haproxy_config;
  // The addresses HAProxy's front end listens on, all at front_port(); 127.0.0.1 always.
  std::vector<std::string> front_addresses;
  // Bounds the start of the cluster, and each start of one node.
  std::chrono::seconds start_timeout{120};
};

class RabbitCluster {
 public:
  // Starts epmd, the nodes (at once), joins them into one cluster, then HAProxy; check ok().
  explicit RabbitCluster(ClusterOptions options);
  // Kills everything it started and removes the directory.
  ~RabbitCluster();
  RabbitCluster(const RabbitCluster&) = delete;
  RabbitCluster& operator=(const RabbitCluster&) = delete;

  // Why this machine cannot run a cluster (no rabbitmq-server, no haproxy), or nullopt.
  static std::optional<std::string> Missing(bool with_haproxy = true);

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  int size() const { return static_cast<int>(nodes_.size()); }
  std::uint16_t front_port() const { return front_port_; }  // HAProxy
  std::uint16_t mqtt_port(int node) const;                  // one node's MQTT listener
  std::string node_name(int node) const;                    // "rc1@localhost"
  pid_t pid(int node) const;
  // The node whose MQTT listener is `port`, or -1.
  int NodeOfPort(std::uint16_t port) const;

  // Faults of one node (0-based). Each returns false with error() when it could not be done.
  bool Kill(int node);    // SIGKILL
  bool Stop(int node);    // SIGTERM: the node closes its connections and leaves cleanly (bounded)
  bool Start(int node);   // after Kill or Stop: the same folders and ports; waits until MQTT listens
  bool Freeze(int node);  // SIGSTOP: sockets stay open, nothing answers
  bool Resume(int node);  // SIGCONT
  bool running(int node);

  // Waits until node `via` (by default the first running one) counts `n` running nodes in its cluster.
  bool WaitRunningNodes(int n, std::chrono::milliseconds timeout, int via = -1);

  struct CtlResult {
    bool ok = false;     // exit 0 within the time-out
    std::string output;  // standard output
    std::string error;   // why not ok, with standard error
  };
  // rabbitmqctl against one node, killed when it takes longer than `timeout`.
  CtlResult Ctl(int node, const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The node index of each MQTT connection with this client id, as node `via` lists them; nullopt
  // when the listing failed.
  std::optional<std::vector<int>> ConnectionsOf(const std::string& client_id, int via = -1);
  // Consumer counts of the queues that belong to this client id (RabbitMQ names a clean session's
  // queue after the client id); nullopt when the listing failed.
  std::optional<std::vector<int>> QueuesOf(const std::string& client_id, int via = -1);

  // The node's log files and console output, and HAProxy's output, for failure messages.
  std::string Logs(int node) const;
  std::string HaproxyLog() const;
  const std::string& dir() const { return dir_; }

 private:
  struct Node {
    std::string name;
    std::string dir;
    std::uint16_t mqtt = 0, amqp = 0, dist = 0;
    std::unique_ptr<testsupport::ChildProcess> process;  // once spawned
    bool frozen = false;
  };
  bool Prepare();
  bool StartEpmd();
  bool SpawnNode(int node);
  bool WaitListening(const std::vector<int>& nodes, std::chrono::milliseconds timeout);
  bool Join(int node);
  bool StartHaproxy();
  std::vector<std::string> NodeEnv(const Node& node) const;
  std::vector<std::string> CtlEnv() const;
  int AnyRunning();
  bool Fail(std::string why);

  ClusterOptions options_;
  bool ok_ = false;
  std::string error_;
  std::string dir_;
  std::string server_, ctl_;  // the rabbitmq-server and rabbitmqctl scripts
  std::uint16_t epmd_port_ = 0, ctl_port_min_ = 0, front_port_ = 0;
  std::unique_ptr<testsupport::ChildProcess> epmd_, haproxy_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// Parses the "port" fields of rabbitmqctl's JSON listing of MQTT connections, for connections whose
// client_id is `client_id`; and the "consumers" fields of queues whose name contains it.
std::vector<std::uint16_t> ParseConnectionPorts(const std::string& json, const std::string& client_id);
std::vector<int> ParseQueueConsumers(const std::string& json, const std::string& client_id);

}  // namespace cluster
