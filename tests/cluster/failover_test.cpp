// The rc-steering binary through HAProxy against a three-node RabbitMQ cluster while nodes fail: the
// node holding the service's connection killed, a rolling restart of every node, the holder frozen.
// Steering flows at 100 Hz per source throughout; after each fault forwarding must resume, nothing
// may be duplicated, reordered or misrouted, only payloads in flight may be lost, and the cluster
// must hold exactly one connection and one consumer queue of the service.
// One cluster serves every test of this binary (a node takes about 15 s to start); each test leaves
// all nodes running.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/cluster/scenario.hpp"

namespace {

using namespace std::chrono_literals;
using cluster::Clock;
using cluster::Endpoint;
using cluster::Fault;
using cluster::RabbitCluster;
using cluster::Scenario;

constexpr int kNodes = 3;
// Longer than the 5 s after which a connection counts as lasting, as a car's does: after a fault of
// such a connection the first reconnection goes at once instead of after the first pause.
constexpr auto kLasting = 6s;

class ClusterFailover : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (RabbitCluster::Missing()) return;
    const auto start = Clock::now();
    cluster::ClusterOptions options;
    options.nodes = kNodes;
    options.haproxy_config = cluster::HaproxyConfig();
    cluster_ = new RabbitCluster(options);
    std::cout << "[cluster] " << kNodes << " nodes and HAProxy started in "
              << cluster::Ms(Clock::now() - start) / 1000 << " s" << std::endl;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    if (auto missing = RabbitCluster::Missing()) CLUSTER_SKIP(*missing);
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    // An earlier test that failed half-way may have left a node down or frozen.
    for (int i = 0; i < kNodes; ++i) {
      cluster_->Resume(i);
      if (!cluster_->running(i)) {
        ASSERT_TRUE(cluster_->Start(i)) << cluster_->error();
      }
    }
    ASSERT_TRUE(cluster_->WaitRunningNodes(kNodes, 180s)) << cluster_->error();
  }

  void TearDown() override {
    if (cluster_) cluster::KeepLogsOnFailure(*cluster_);
  }

  static Endpoint Front() { return {"127.0.0.1", cluster_->front_port()}; }

  static RabbitCluster* cluster_;
};

RabbitCluster* ClusterFailover::cluster_ = nullptr;

TEST_F(ClusterFailover, HolderKilled) {
  Scenario s(*cluster_, "kill");
  ASSERT_TRUE(s.StartService(Front()));
  const int holder = s.holder();
  // The publisher and the output on the other two nodes: the kill hits the service only.
  ASSERT_TRUE(s.StartFlow());
  std::this_thread::sleep_for(kLasting);

  const long before = s.sent_so_far();
  const auto at = Clock::now();
  ASSERT_TRUE(cluster_->Kill(holder));
  EXPECT_TRUE(s.WaitForwardedAfter(before + 10, 60s)) << "forwarding did not resume\n" << s.service_stderr();
  std::this_thread::sleep_for(2s);
  const auto o = s.Finish({{"holder killed", at, at + 60s}});
  s.ExpectClean(o);

  // The killed node comes back and rejoins; the service stays where it went.
  ASSERT_TRUE(cluster_->Start(holder)) << cluster_->error();
  ASSERT_TRUE(cluster_->WaitRunningNodes(kNodes, 120s)) << cluster_->error();
  EXPECT_TRUE(s.ExpectOneSession(60s));
  s.StopService();
}

TEST_F(ClusterFailover, RollingRestart) {
  Scenario s(*cluster_, "rolling");
  ASSERT_TRUE(s.StartService(Front()));
  // The test's peers connect to nodes directly and move away from each node before it stops, so that
  // the restarts hit the service alone (a libmosquitto peer waits a second before it reconnects).
  ASSERT_TRUE(s.StartFlow());
  std::this_thread::sleep_for(kLasting);

  std::vector<Fault> faults;
  auto begin = [&](std::string name) {
    const auto at = Clock::now();
    if (!faults.empty()) faults.back().until = at;
    faults.push_back({std::move(name), at, at + 600s});
  };
  for (int node = 0; node < kNodes; ++node) {
    SCOPED_TRACE("node " + std::to_string(node + 1));
    const std::string n = std::to_string(node + 1);
    // Moving a peer costs the output a few payloads: a fault of its own, apart from the restart.
    bool moved = false;
    begin("peers moved off node " + n);
    ASSERT_TRUE(s.KeepPeersOff(node, &moved));
    if (moved) {
      std::this_thread::sleep_for(1s);
    } else {
      faults.pop_back();
    }
    const bool service_there = s.CurrentHolder() == node;
    const auto output_before = s.output_connections(), publisher_before = s.publisher_connections();
    begin("node " + n + " restarted");
    const auto at = faults.back().at;
    ASSERT_TRUE(cluster_->Stop(node)) << cluster_->error();
    const double stop_s = cluster::Ms(Clock::now() - at) / 1000;
    ASSERT_TRUE(cluster_->Start(node)) << cluster_->error();
    ASSERT_TRUE(cluster_->WaitRunningNodes(kNodes, 120s)) << cluster_->error();
    // HAProxy takes it back after two good checks (1 s); forwarding works before the next one goes.
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(s.WaitForwardedAfter(s.sent_so_far() + 10, 60s)) << "not forwarding\n" << s.service_stderr();
    std::ostringstream name;
    name << std::setprecision(2) << faults.back().name << " (stop took " << stop_s << " s, up again after "
         << cluster::Ms(Clock::now() - at) / 1000 << " s" << (service_there ? "; the service's node" : "")
         << (s.output_connections() > output_before ? "; output reconnected" : "")
         << (s.publisher_connections() > publisher_before ? "; publisher reconnected" : "") << ")";
    faults.back().name = name.str();
  }
  faults.back().until = Clock::now();
  const auto o = s.Finish(faults);
  s.ExpectClean(o);
  EXPECT_TRUE(s.ExpectOneSession(60s));
  s.StopService();
}

// The holder is frozen (SIGSTOP): its kernel still accepts TCP connections, but it answers no MQTT
// CONNECT, so HAProxy's check marks it down within 5 s and cuts the service's session. The hold agent
// counts the node gone as soon as it stops answering (about a second), so HAProxy holds the service's
// reconnection until the other nodes have dropped the frozen one (net_ticktime 10: after 10 to 12.5 s)
// and cleared its old queue. Forwarding must resume within 15 s, while the node is still frozen; thawed
// after 20 s at the least, it finds itself cut off and rejoins (autoheal). A payload the frozen node
// took in before the cut may come out after the thaw, late: counted apart, not as reordered. Once back
// the node may delete queues of clients on the other nodes (the hold agent has HAProxy cut the cars'
// sessions then); the output subscriber, connected to a node directly, is renewed.
TEST_F(ClusterFailover, HolderFrozen) {
  Scenario s(*cluster_, "frozen");
  ASSERT_TRUE(s.StartService(Front()));
  const int holder = s.holder();
  ASSERT_TRUE(s.StartFlow());
  std::this_thread::sleep_for(kLasting);

  const long before = s.sent_so_far();
  const auto at = Clock::now();
  ASSERT_TRUE(cluster_->Freeze(holder));
  // Waits past the 15 s, so that a slow resumption is measured, not only refused.
  const bool resumed = s.WaitForwardedAfter(before + 10, 60s);
  std::this_thread::sleep_until(std::max(Clock::now(), at + 20s));
  const auto thawed = Clock::now();
  ASSERT_TRUE(cluster_->Resume(holder));
  EXPECT_TRUE(resumed) << "forwarding did not resume while the node was frozen\n" << s.service_stderr();
  ASSERT_TRUE(cluster_->WaitRunningNodes(kNodes, 300s)) << cluster_->error();
  std::this_thread::sleep_for(5s);
  const auto renewed = Clock::now();
  ASSERT_TRUE(s.RenewOutput());
  std::this_thread::sleep_for(2s);
  const auto o = s.Finish({{"holder frozen", at, thawed},
                           {"frozen node resumed", thawed, renewed},
                           {"output subscriber renewed", renewed, Clock::now()}});
  s.ExpectClean(o);
  EXPECT_LE(o.faults.front().resume_ms, 15000) << "a frozen holder's car steered on stale commands too long";
  EXPECT_TRUE(s.ExpectOneSession(120s));
  s.StopService();
}

}  // namespace
