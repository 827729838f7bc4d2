// The cluster tests' own judgement, without a cluster: what rabbitmqctl's listings are read as, and how
// a flow's arrivals are counted around a fault.
#include <gtest/gtest.h>

#include "tests/cluster/flow.hpp"
#include "tests/cluster/rabbitmq_cluster.hpp"

namespace {

using namespace std::chrono_literals;
using cluster::Clock;

TEST(CtlListings, ConnectionsAndQueuesOfOneClientId) {
  const std::string connections =
      "[\n"
      "{\"client_id\":\"cluster-kill\",\"port\":20001}\n"
      "{\"client_id\":\"output-kill\",\"port\":20002}\n"
      "{\"client_id\":\"cluster-kill\",\"port\":20003}\n"
      "]\n";
  EXPECT_EQ(cluster::ParseConnectionPorts(connections, "cluster-kill"),
            (std::vector<std::uint16_t>{20001, 20003}));
  EXPECT_TRUE(cluster::ParseConnectionPorts(connections, "cluster").empty());
  const std::string queues =
      "[\n"
      "{\"name\":\"mqtt-subscription-cluster-killqos0\",\"consumers\":1}\n"
      "{\"name\":\"mqtt-subscription-cluster-kill-2qos0\",\"consumers\":1}\n"
      "{\"name\":\"mqtt-subscription-output-killqos0\",\"consumers\":0}\n"
      "]\n";
  EXPECT_EQ(cluster::ParseQueueConsumers(queues, "cluster-kill"), std::vector<int>{1});
  EXPECT_EQ(cluster::ParseQueueConsumers(queues, "output-kill"), std::vector<int>{0});
  const std::string bindings =
      "[\n"
      "{\"source_name\":\"\",\"destination_name\":\"mqtt-subscription-cluster-killqos0\"}\n"
      "{\"source_name\":\"amq.topic\",\"destination_name\":\"mqtt-subscription-cluster-killqos0\","
      "\"routing_key\":\"kill.rc.steering\"}\n"
      "{\"source_name\":\"amq.topic\",\"destination_name\":\"mqtt-subscription-cluster-killqos0\","
      "\"routing_key\":\"kill.tf.steering\"}\n"
      "{\"source_name\":\"amq.topic\",\"destination_name\":\"mqtt-subscription-output-killqos0\","
      "\"routing_key\":\"kill.steering\"}\n"
      "]\n";
  EXPECT_EQ(cluster::ParseTopicBindings(bindings, "cluster-kill"), 2);  // the default exchange's is not one
  EXPECT_EQ(cluster::ParseTopicBindings(bindings, "output-kill"), 1);
  EXPECT_EQ(cluster::ParseTopicBindings(bindings, "cluster"), 0);
}

// A flow of 300 payloads 10 ms apart, each arriving 1 ms after it was sent (a late one right after the
// one before it); the fault at payload 200.
struct Case {
  const char* name;
  std::vector<std::string> out;  // payloads in arrival order
  int lost, lost_outside, duplicated, reordered, misrouted;
  double resume_ms;  // -1: none
  int late = 0;
  int window_ms = 10000;  // the fault's, from its start
};

TEST(Analyse, CountsAroundAFault) {
  auto range = [](int from, int to) {
    std::vector<std::string> v;
    for (int i = from; i < to; ++i) v.push_back("rc:" + std::to_string(i));
    return v;
  };
  auto cat = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> v;
    for (auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  const Case cases[] = {
      {"nothing lost", range(0, 300), 0, 0, 0, 0, 0, 1},
      {"lost in flight", cat({range(0, 200), range(210, 300)}), 10, 0, 0, 0, 0, 101},
      {"lost long before the fault too", cat({range(0, 20), range(21, 200), range(210, 300)}), 11, 1, 0, 0, 0,
       101},
      {"duplicated, reordered, misrouted",
       cat({range(0, 200), {"rc:199", "tf:200"}, range(201, 210), {"rc:200"}, range(210, 300)}), 0, 0, 1, 1,
       1, 11},
      {"never resumed", range(0, 200), 100, 0, 0, 0, 0, -1},
      // Forwarding again after the fault, then silent to the end of the window: not resumed.
      {"resumed, then stopped for good", cat({range(0, 200), range(210, 250)}), 60, 0, 0, 0, 0, -1},
      // Sent at the start of a 500 ms fault and out after its end, behind newer ones: late, not reordered.
      {"held through the fault", cat({range(0, 200), range(202, 300), {"rc:200", "rc:201"}}), 0, 0, 0, 0, 0,
       21, 2, 500},
      // Sent just before the fault (in flight at it) and out after its end: late too.
      {"in flight at the fault, held through it", cat({range(0, 199), range(200, 300), {"rc:199"}}), 0, 0, 0,
       0, 0, 1, 1, 500},
      {"probes and markers ignored", cat({{"probe:1"}, range(0, 300), {"end:0"}}), 0, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = Clock::now();
    std::vector<std::optional<Clock::time_point>> sent;
    for (int i = 0; i < 300; ++i) sent.push_back(t0 + i * 10ms);
    std::vector<testsupport::Received> out;
    for (const std::string& p : c.out) {
      const int n = std::stoi(p.substr(p.find(':') + 1));
      // Arrivals are in time order: a late one comes just after the one before it.
      auto at = t0 + n * 10ms + 1ms;
      if (!out.empty()) at = std::max(at, out.back().at + 100us);
      out.push_back({"x", p, at});
    }
    const auto fault = t0 + 2000ms;
    const auto o =
        cluster::Analyse(sent, out, {{"fault", fault, fault + std::chrono::milliseconds(c.window_ms)}});
    EXPECT_EQ(o.sent, 300);
    EXPECT_EQ(o.lost, c.lost);
    EXPECT_EQ(o.lost_outside_faults, c.lost_outside);
    EXPECT_EQ(o.duplicated, c.duplicated);
    EXPECT_EQ(o.reordered, c.reordered);
    EXPECT_EQ(o.misrouted, c.misrouted);
    EXPECT_EQ(o.late, c.late);
    ASSERT_EQ(o.faults.size(), 1u);
    EXPECT_NEAR(o.faults[0].resume_ms, c.resume_ms, 1.5);
  }
}

}  // namespace
