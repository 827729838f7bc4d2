// tests/cluster/scenario.hpp: what the cluster tests share: the rc-steering binary started against the
// cluster (through HAProxy, or any address), a publisher and an output subscriber on the nodes that do
// not hold its connection, steering flowing at 100 Hz per source, and the checks made after the faults:
// forwarding resumed, nothing duplicated, reordered or misrouted, only payloads in flight lost, and the
// cluster left with exactly one connection and one consumer queue of the service, with its three bindings.
// Thread-safety: one test thread drives a Scenario.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/cluster/flow.hpp"
#include "tests/cluster/rabbitmq_cluster.hpp"
#include "tests/support/process.hpp"

namespace cluster {

// Prints "[cluster] skipped: <why>" (which ctest takes as a skip of the whole binary) and skips.
#define CLUSTER_SKIP(why)                                     \
  do {                                                        \
    std::cout << "[cluster] skipped: " << (why) << std::endl; \
    GTEST_SKIP() << (why);                                    \
  } while (0)

// The service's notification socket: records every line the service sends to it (READY=1, STATUS=...)
// with the wall-clock time it arrived, in a file, on a thread of its own.
// Thread-safety: made and destroyed by one thread; path() from any.
class NotifyListener {
 public:
  // Binds a datagram socket at `socket_path`; the lines go to `log_path`. Check ok().
  NotifyListener(std::string socket_path, std::string log_path);
  ~NotifyListener();
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// When the current test has failed: copies the cluster's logs (the nodes', HAProxy's, the services' and
// their notification lines) into a folder of their own under $RC_KEEP_LOGS (else the test temporary
// directory), and says where.
void KeepLogsOnFailure(const RabbitCluster& cluster);

// Where a client connects: an address and a port.
struct Endpoint {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

class Scenario {
 public:
  static constexpr double kHz = 100;  // per source

  // `name` names the client id ("cluster-<name>") and the topics ("<name>/...").
  Scenario(RabbitCluster& cluster, std::string name);
  ~Scenario();

  const std::string& client_id() const { return client_id_; }
  const Topics& topics() const { return topics_; }

  // Starts the service against `service` (`wrap` runs it through another program, e.g. nsenter), with a
  // notification socket of the test's (its lines in <name>-notify.log beside the service's log), and
  // waits until it has subscribed and the cluster lists its connection.
  ::testing::AssertionResult StartService(const Endpoint& service, std::vector<std::string> wrap = {});
  // The node holding the service's connection when it started, -1 when not known.
  int holder() const { return holder_; }
  // The node holding it now, as the cluster lists it; -1 when not exactly one.
  int CurrentHolder();
  // Moves the output subscriber and the publisher off `node` (to the other nodes, by their MQTT ports),
  // so that stopping it hits the service alone.
  // `moved` says whether one was there.
  ::testing::AssertionResult KeepPeersOff(int node, bool* moved);
  // Connects the output subscriber again where it is and waits for its subscription. A node let go
  // after a freeze may delete the queue of a client connected to another node (it takes that node for
  // dead before autoheal restarts it): HAProxy's hold cuts the cars' sessions then, but the test's
  // peers connect to the nodes directly.
  ::testing::AssertionResult RenewOutput();
  // Connections the output subscriber and the publisher have made so far.
  std::uint64_t output_connections() const { return output_.connections(); }
  std::uint64_t publisher_connections() const { return publisher_.connections(); }
  // Connects the output subscriber and the publisher on loopback to the two nodes that do not hold the
  // service's connection (a fault of the holder then hits the service only), waits until the service
  // forwards, starts the flow.
  ::testing::AssertionResult StartFlow();
  // How many payloads the flow has sent so far.
  long sent_so_far() const;
  // Waits until a radio-command payload numbered above `after` comes out.
  bool WaitForwardedAfter(long after, std::chrono::milliseconds timeout);
  // Stops the flow, drains and analyses; the outcome, also printed as a table row.
  Outcome Finish(const std::vector<Fault>& faults);
  // Expects what every fault must leave: forwarding resumed after each, nothing duplicated, reordered
  // or misrouted, nothing lost outside the faults.
  void ExpectClean(const Outcome& o);
  // Waits (bounded) until the cluster has exactly one connection and one consumer queue of the service,
  // bound to its three input topics.
  ::testing::AssertionResult ExpectOneSession(std::chrono::milliseconds timeout);
  // SIGTERM: the service must end with status 0.
  void StopService();
  std::string service_stderr() const;

 private:
  RabbitCluster& cluster_;
  std::string name_, client_id_;
  Topics topics_;
  std::unique_ptr<NotifyListener> notify_;
  std::unique_ptr<testsupport::ChildProcess> service_;
  std::string service_log_;
  int holder_ = -1;
  Peer output_, publisher_;
  std::unique_ptr<Flow> flow_;
};

// The path of the example HAProxy configuration the fixture runs.
const char* HaproxyConfig();

}  // namespace cluster
