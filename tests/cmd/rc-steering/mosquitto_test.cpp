// The rc-steering binary between real peers: a mosquitto broker and our own MQTT client publishing
// serialised event records on the input topics and listening on the output topic.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>

#include "events/events.pb.h"
#include "mqtt/client/client.hpp"
#include "tests/cmd/rc-steering/harness.hpp"
#include "tests/support/mosquitto.hpp"

namespace e2e {
namespace {

using testing::ElementsAreArray;
using testing::HasSubstr;
using testsupport::Mosquitto;

namespace events = velmora::events;

// Our client on the broker: publishes inputs, records what arrives on the output topic.
class Peer {
 public:
  explicit Peer(const std::string& uri) : client_(Options(uri)) {}

  rc::Error Connect(const std::string& output_topic) {
    mqtt::Token t = client_.connect();
    t.wait();
    if (t.error()) return t.error();
    t = client_.subscribe(output_topic, 0, [this](mqtt::Client&, const mqtt::Message& m) {
      std::lock_guard lock(mu_);
      received_.emplace_back(m.payload);
      cv_.notify_all();
    });
    t.wait();
    return t.error();
  }
  void Publish(const std::string& topic, const std::string& payload) {
    mqtt::Token t = client_.publish(topic, 0, false, payload);
    t.wait();
    EXPECT_FALSE(t.error()) << t.error().message();
  }
  // Waits until a received payload equals `payload`.
  bool WaitFor(const std::string& payload, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& r : received_)
        if (r == payload) return true;
      return false;
    });
  }
  std::vector<std::string> TakeReceived() {
    std::lock_guard lock(mu_);
    return std::exchange(received_, {});
  }
  void Disconnect() { client_.disconnect(std::chrono::milliseconds(50)); }

 private:
  static mqtt::Options Options(const std::string& uri) {
    mqtt::Options o;
    o.transport.broker = uri;
    o.session.client_id = "e2e-peer";
    o.session.auto_reconnect = false;
    return o;
  }
  mqtt::Client client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
};

std::string DriveMode(events::DriveMode mode) {
  events::DriveModeMessage m;
  m.set_drive_mode(mode);
  return m.SerializeAsString();
}

std::string Steering(const std::string& source, int seq, float steering) {
  events::SteeringMessage m;
  m.set_steering(steering);
  m.set_confidence(0.9f);
  m.mutable_frame_ref()->set_name(source);
  m.mutable_frame_ref()->set_id(source + "-" + std::to_string(seq));
  return m.SerializeAsString();
}

TEST(RealBroker, ForwardsTheSourceTheDriveModeSelectsAndStopsOnSigterm) {
  if (!Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto installed";
  Mosquitto broker;
  ASSERT_TRUE(broker.ok()) << broker.error();
  const Topics t = MakeTopics("car");

  // The broker from the environment, the topics from the command line.
  std::vector<std::string> args = {"-mqtt-client-id", "e2e-steering"};
  for (const auto& a : TopicArgs(t)) args.push_back(a);
  ChildProcess child(kBinary, args, CleanEnv({"MQTT_BROKER=" + broker.uri()}));
  ASSERT_TRUE(child.ok()) << child.spawn_error();

  Peer peer(broker.uri());
  ASSERT_FALSE(peer.Connect(t.steering)) << "peer cannot connect";

  // The service subscribes its inputs one after the other: once an autopilot probe comes back in
  // PILOT, all three are in place. The mode is sent again with each probe in case it came too early.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    peer.Publish(t.driveMode, DriveMode(events::PILOT));
    const std::string probe = Steering("probe", i, 0);
    peer.Publish(t.tf, probe);
    ready = peer.WaitFor(probe, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(ready) << "nothing forwarded; stderr:\n" << child.Stderr();
  ASSERT_TRUE(child.WaitForStderr("Register callback on topic car/tf/steering\n", kDeadline));
  // Late copies of probes may still be on their way: a marker in PILOT flushes them out.
  peer.Publish(t.tf, "flush");
  ASSERT_TRUE(peer.WaitFor("flush", kDeadline));
  peer.TakeReceived();

  // One publisher connection, one subscriber: the broker keeps the order, and so does the service,
  // so a dropped message is one that did not come before the next forwarded one.
  const std::string raw("\x00\x01 not a record \xff", 17);
  std::vector<std::string> want;
  peer.Publish(t.driveMode, DriveMode(events::USER));
  for (int i = 1; i <= 3; ++i) {
    want.push_back(Steering("rc", i, 0.1f * i));
    peer.Publish(t.rc, want.back());
    peer.Publish(t.tf, Steering("tf", i, -0.1f * i));
  }
  want.push_back(raw);
  peer.Publish(t.rc, raw);
  peer.Publish(t.driveMode, DriveMode(events::PILOT));
  for (int i = 4; i <= 6; ++i) {
    peer.Publish(t.rc, Steering("rc", i, 0.1f * i));
    want.push_back(Steering("tf", i, -0.1f * i));
    peer.Publish(t.tf, want.back());
  }
  peer.Publish(t.driveMode, DriveMode(events::INVALID));
  peer.Publish(t.rc, Steering("rc", 7, 0.7f));
  peer.Publish(t.tf, Steering("tf", 7, -0.7f));
  peer.Publish(t.driveMode, DriveMode(events::USER));
  want.push_back(Steering("rc", 8, 0.8f));
  peer.Publish(t.rc, want.back());

  ASSERT_TRUE(peer.WaitFor(want.back(), kDeadline)) << child.Stderr();
  EXPECT_THAT(peer.TakeReceived(), ElementsAreArray(want));

  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  EXPECT_EQ(CountOf(child.Stderr(), "Stop steering service\n"), 1u) << child.Stderr();
  EXPECT_EQ(child.Stdout(), "");

  // After the stop nothing is forwarded any more.
  peer.Publish(t.rc, "after the stop");
  peer.Publish(t.steering, "direct");
  ASSERT_TRUE(peer.WaitFor("direct", kDeadline));
  EXPECT_THAT(peer.TakeReceived(), ElementsAreArray({std::string("direct")}));
  peer.Disconnect();
}

}  // namespace
}  // namespace e2e
