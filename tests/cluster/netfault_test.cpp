// The rc-steering binary in a network namespace of its own, linked over a bridge to the namespace of a
// three-node RabbitMQ cluster behind HAProxy (the test process's own): the link cut for 60 s, longer
// than the keep-alive plus the ping time-out, then healed; and the link delayed by 20 ms ± 5 ms each
// way. The publisher and the output stay on the brokers' side, on loopback. Needs root and network
// namespaces; skipped with the reason where the machine cannot make them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/cluster/netns.hpp"
#include "tests/cluster/scenario.hpp"

namespace {

using namespace std::chrono_literals;
using cluster::Clock;
using cluster::Endpoint;
using cluster::Link;
using cluster::RabbitCluster;
using cluster::Scenario;

constexpr int kNodes = 3;

class NetworkFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto missing = RabbitCluster::Missing()) {
      skip_ = *missing;
      return;
    }
    // Before any thread or process is started: all of them then live in the new namespace.
    skip_ = Link::EnterOwnNamespace();
    if (!skip_.empty()) return;
    link_ = new Link();
    if (!link_->ok()) return;
    const auto start = Clock::now();
    cluster::ClusterOptions options;
    options.nodes = kNodes;
    options.haproxy_config = cluster::HaproxyConfig();
    options.front_addresses = {Link::kBrokerAddress};
    cluster_ = new RabbitCluster(options);
    std::cout << "[cluster] " << kNodes << " nodes and HAProxy started in "
              << cluster::Ms(Clock::now() - start) / 1000 << " s" << std::endl;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    delete link_;
    cluster_ = nullptr;
    link_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) CLUSTER_SKIP(skip_);
    ASSERT_TRUE(link_->ok()) << link_->error();
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
  }
  void TearDown() override {
    if (cluster_) cluster::KeepLogsOnFailure(*cluster_);
    if (link_) {
      EXPECT_TRUE(link_->Heal()) << link_->error();
      EXPECT_TRUE(link_->NoDelay()) << link_->error();
    }
  }

  // The service reaches HAProxy across the link; the peers reach the nodes on loopback.
  static Endpoint AcrossTheLink() { return {Link::kBrokerAddress, cluster_->front_port()}; }

  static std::string skip_;
  static Link* link_;
  static RabbitCluster* cluster_;
};

std::string NetworkFaults::skip_;
Link* NetworkFaults::link_ = nullptr;
RabbitCluster* NetworkFaults::cluster_ = nullptr;

TEST_F(NetworkFaults, PartitionLongerThanKeepAliveThenHealed) {
  if (auto why = Link::CutUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Scenario s(*cluster_, "partition");
  ASSERT_TRUE(s.StartService(AcrossTheLink(), link_->InService()));
  ASSERT_TRUE(s.StartFlow());
  std::this_thread::sleep_for(2s);

  const auto cut = Clock::now();
  ASSERT_TRUE(link_->Cut()) << link_->error();
  // 60 s: the service's keep-alive (30 s, then 10 s for the PINGRESP) gives up on the connection, and
  // the broker on the silent client (one and a half keep-alives), before the link comes back.
  std::this_thread::sleep_for(60s);
  const auto heal = Clock::now();
  const long at_heal = s.sent_so_far();
  ASSERT_TRUE(link_->Heal()) << link_->error();
  // A reconnection attempt that started during the cut waits for its TCP connect (the SYN is resent
  // after 1, 3, 7, 15 s) or for the connect time-out of 30 s, then pauses before the next.
  EXPECT_TRUE(s.WaitForwardedAfter(at_heal + 10, 150s)) << "forwarding did not resume\n"
                                                        << s.service_stderr();
  std::this_thread::sleep_for(2s);
  // One fault from the cut to well after the heal: the pause it causes ends after the heal.
  const auto o = s.Finish({{"60 s partition", cut, heal + 150s}});
  s.ExpectClean(o);
  const double after_heal_ms = o.faults.front().resume_ms - cluster::Ms(heal - cut);
  std::cout << "[cluster] partition: forwarding resumed " << after_heal_ms << " ms after the heal"
            << std::endl;
  RecordProperty("resumed_after_heal_ms", std::to_string(after_heal_ms));
  EXPECT_GT(after_heal_ms, 0) << "forwarded across a cut link";
  EXPECT_TRUE(s.ExpectOneSession(120s));
  s.StopService();
}

TEST_F(NetworkFaults, DelayedLinkForwardsEverythingInOrder) {
  if (auto why = Link::DelayUnavailable(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(link_->Delay("20+5")) << link_->error();
  Scenario s(*cluster_, "delay");
  ASSERT_TRUE(s.StartService(AcrossTheLink(), link_->InService()));
  ASSERT_TRUE(s.StartFlow());
  std::this_thread::sleep_for(20s);
  const auto o = s.Finish({});
  EXPECT_EQ(o.lost, 0);
  EXPECT_EQ(o.duplicated, 0);
  EXPECT_EQ(o.reordered, 0);
  EXPECT_EQ(o.misrouted, 0);
  // Every payload crosses the link twice, to the service and back: the delay is really there.
  EXPECT_GE(o.latency_p50_ms, 25) << "the link is not delayed";
  EXPECT_TRUE(s.ExpectOneSession(60s));
  s.StopService();
}

}  // namespace
