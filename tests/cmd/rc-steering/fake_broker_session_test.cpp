// The rc-steering binary against the scripted fake broker, which records every packet: the
// subscriptions and the forwarding on the wire, a failed start, and what a signal does in each phase.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "tests/cmd/rc-steering/harness.hpp"
#include "tests/support/fake_broker.hpp"

namespace e2e {
namespace {

using mqtt::packet::Type;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testsupport::FakeBroker;
using testsupport::Killed;
using testsupport::On;
using testsupport::Reply;
using testsupport::SpawnOptions;

const Topics kTopics = MakeTopics("e2e");

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::string> PublishedPayloads(const FakeBroker& broker) {
  std::vector<std::string> out;
  for (const auto& p : broker.packets(Type::kPublish)) out.push_back(p.payload);
  return out;
}

// True for the plain logger's "2024/05/01 14:03:07 ": digits where the pattern has 'd'.
bool IsTimeStamp(std::string_view text) {
  constexpr std::string_view kPattern = "dddd/dd/dd dd:dd:dd ";
  if (text.size() != kPattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return false;
  }
  return true;
}

// Waits for the three SUBSCRIBE packets and checks their order and QoS.
void ExpectSubscribed(const FakeBroker& broker, ChildProcess& child) {
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 3, kDeadline)) << child.Stderr();
  auto subs = broker.packets(Type::kSubscribe);
  ASSERT_EQ(subs.size(), 3u);
  const std::string want[] = {kTopics.driveMode, kTopics.rc, kTopics.tf};
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(subs[i].filters, ElementsAre(want[i]));
    EXPECT_THAT(subs[i].requested_qos, ElementsAre(0));
  }
}

// Stops the child with `sig` and checks the clean stop on the wire and in the log.
void ExpectCleanStop(const FakeBroker& broker, ChildProcess& child, int sig) {
  ASSERT_TRUE(child.Signal(sig));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "no exit after the signal; stderr:\n" << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe() << "\n" << child.Stderr();
  ASSERT_TRUE(broker.wait_for_packets(Type::kDisconnect, 1, kDeadline));
  auto unsubs = broker.packets(Type::kUnsubscribe);
  ASSERT_EQ(unsubs.size(), 1u);
  EXPECT_THAT(unsubs[0].filters, ElementsAre(kTopics.driveMode, kTopics.rc, kTopics.tf));
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
  // The DISCONNECT is the last thing the service sends.
  EXPECT_EQ(broker.packets().back().type, Type::kDisconnect);
  const std::string err = child.Stderr();
  EXPECT_EQ(CountOf(err, "Stop steering service\n"), 1u) << err;
  EXPECT_THAT(err, Not(HasSubstr("unable to")));
}

TEST(Running, ForwardsTheSelectedSourceByteForByteWithQos0AndNoRetain) {
  FakeBroker broker;
  // QoS and retain are accepted but must not change the publications.
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics, {"-mqtt-qos", "2"}),
                     CleanEnv({"MQTT_RETAIN=false"}));
  ASSERT_TRUE(child.ok()) << child.spawn_error();
  ExpectSubscribed(broker, child);
  auto connect = broker.packets(Type::kConnect).at(0).connect;
  EXPECT_EQ(connect->client_id, "velmora-steering");
  EXPECT_TRUE(connect->clean_session());
  EXPECT_EQ(connect->keep_alive, 30);

  // Not a valid SteeringMessage, with a zero byte inside: still forwarded unchanged.
  const std::string rc1("\x0d\x00\x00\x80\x3f\xff raw", 10);
  const std::string rc2 = "rc-2";
  const std::string tf1("\x0d\xcd\xcc\xcc\x3e\x1a\x04\x0a\x02tf", 11);
  const std::string tf2 = "";  // an empty payload gives an empty publication

  // Mode USER from the start: radio command only. Deliveries are handled in order, so once rc2 is
  // out, the autopilot message between them has been dropped.
  ASSERT_TRUE(broker.publish(kTopics.rc, rc1));
  ASSERT_TRUE(broker.publish(kTopics.tf, "dropped in USER"));
  ASSERT_TRUE(broker.publish(kTopics.rc, rc2));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 2, kDeadline)) << child.Stderr();

  ASSERT_TRUE(broker.publish(kTopics.driveMode, std::string("\x08\x02", 2)));  // PILOT
  ASSERT_TRUE(broker.publish(kTopics.tf, tf1));
  ASSERT_TRUE(broker.publish(kTopics.rc, "dropped in PILOT"));
  ASSERT_TRUE(broker.publish(kTopics.tf, tf2));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 4, kDeadline)) << child.Stderr();

  ASSERT_TRUE(broker.publish(kTopics.driveMode, ""));  // INVALID: nothing forwarded
  ASSERT_TRUE(broker.publish(kTopics.rc, "dropped in INVALID"));
  ASSERT_TRUE(broker.publish(kTopics.tf, "dropped in INVALID"));
  ASSERT_TRUE(broker.publish(kTopics.driveMode, std::string("\x08\x01", 2)));  // USER again
  ASSERT_TRUE(broker.publish(kTopics.rc, "marker"));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 5, kDeadline)) << child.Stderr();

  EXPECT_THAT(PublishedPayloads(broker), ElementsAre(rc1, rc2, tf1, tf2, "marker"));
  for (const auto& p : broker.packets(Type::kPublish)) {
    EXPECT_EQ(p.topic, kTopics.steering);
    EXPECT_EQ(p.qos, 0);
    EXPECT_FALSE(p.retain);
  }

  // A topic that no handler covers goes to standard output, the payload raw.
  const std::string stray("hello\x00world", 11);
  ASSERT_TRUE(broker.publish("e2e/elsewhere", stray));
  const std::string want_stdout = "TOPIC: e2e/elsewhere\nMSG: " + stray + "\n";
  EXPECT_TRUE(child.WaitForStdout(want_stdout, kDeadline)) << child.Stdout();

  ExpectCleanStop(broker, child, SIGTERM);
  EXPECT_EQ(child.Stdout(), want_stdout);
  EXPECT_EQ(CountOf(child.Stderr(), "Register callback on topic "), 3u);
}

TEST(Running, InterruptOrTerminateStopsCleanlyWithStatus0) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    FakeBroker broker;
    ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
    ASSERT_TRUE(child.ok()) << child.spawn_error();
    ExpectSubscribed(broker, child);
    // The third SUBACK is on its way; a forwarded message proves Start is past its subscriptions.
    ASSERT_TRUE(broker.publish(kTopics.rc, "ready?"));
    ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 1, kDeadline));
    ExpectCleanStop(broker, child, sig);
  }
}

TEST(Running, SeveralSignalsInARowStopOnce) {
  FakeBroker broker;
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ExpectSubscribed(broker, child);
  ASSERT_TRUE(child.Signal(SIGINT));
  child.Signal(SIGINT);  // may find the process gone already
  child.Signal(SIGTERM);
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  EXPECT_EQ(broker.count(Type::kUnsubscribe), 1u);
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
  EXPECT_EQ(CountOf(child.Stderr(), "Stop steering service\n"), 1u);
}

// Standard output and error are pipes whose readers have gone (a log reader that ended): every line
// is lost, but routing goes on and a signal still stops the service with status 0.
TEST(Running, ClosedOutputAndErrorPipesLoseTheLinesOnly) {
  int out[2], err[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ::close(out[0]);
  ::close(err[0]);
  FakeBroker broker;
  SpawnOptions options{kBinary, Concat({kBinary}, ServiceArgs(broker.uri(), kTopics)), CleanEnv()};
  options.stdout_fd = out[1];
  options.stderr_fd = err[1];
  ChildProcess child(options);
  ::close(out[1]);
  ::close(err[1]);
  ASSERT_TRUE(child.ok()) << child.spawn_error();
  ExpectSubscribed(broker, child);  // each subscription wrote its line into the closed pipe

  // A drive-mode record that does not decode (an error line), a message no handler covers (two lines
  // on standard output), then a radio-command message: once it is forwarded, both came before it.
  ASSERT_TRUE(broker.publish(kTopics.driveMode, std::string("\x08", 1)));
  ASSERT_TRUE(broker.publish("e2e/elsewhere", "stray"));
  ASSERT_TRUE(broker.publish(kTopics.rc, "still routed"));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 1, kDeadline));
  EXPECT_THAT(PublishedPayloads(broker), ElementsAre("still routed"));

  ASSERT_TRUE(child.Signal(SIGTERM));  // the stop line goes nowhere either
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "no exit after the signal";
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  ASSERT_TRUE(broker.wait_for_packets(Type::kDisconnect, 1, kDeadline));
  EXPECT_EQ(broker.count(Type::kUnsubscribe), 1u);
}

TEST(Start, EmptyInputTopicIsFatalAfterTheSubscriptionsBeforeIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;        // after -mqtt-broker
    std::vector<std::string> subscribed;  // what went out before the failure
  } cases[] = {
      // Neither the option nor its variable: the drive-mode topic is empty, the first subscription fails.
      {"drive mode unset",
       {"-mqtt-topic-rc-steering", kTopics.rc, "-mqtt-topic-tf-steering", kTopics.tf, "-mqtt-topic-steering",
        kTopics.steering},
       {}},
      // A later occurrence wins: this empties just the one topic.
      {"radio command emptied",
       Concat(TopicArgs(kTopics), {"-mqtt-topic-rc-steering="}),
       {kTopics.driveMode}},
      {"autopilot emptied",
       Concat(TopicArgs(kTopics), {"-mqtt-topic-tf-steering="}),
       {kTopics.driveMode, kTopics.rc}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ChildProcess child(kBinary, Concat({"-mqtt-broker", broker.uri()}, c.args), CleanEnv());
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value()) << child.Stderr();
    EXPECT_EQ(*status, Exited(1)) << status->describe();

    const std::string cause = "unable to register callback on topic : invalid Topic; empty string";
    const std::string err = child.Stderr();
    const std::size_t info = err.find("unable to rgeister callbacks: " + cause);
    const std::size_t fatal = err.find(" unable to start service: " + cause + "\n");
    EXPECT_NE(info, std::string::npos) << err;
    EXPECT_NE(fatal, std::string::npos) << err;
    EXPECT_LT(info, fatal) << err;
    EXPECT_THAT(err, HasSubstr("level=info")) << err;
    EXPECT_THAT(err, Not(HasSubstr("Stop steering service")));

    std::vector<std::string> subscribed;
    for (const auto& p : broker.packets(Type::kSubscribe)) subscribed.push_back(p.filters.at(0));
    EXPECT_EQ(subscribed, c.subscribed);
    // No clean-up on this path: neither UNSUBSCRIBE nor DISCONNECT.
    EXPECT_EQ(broker.count(Type::kUnsubscribe), 0u);
    EXPECT_EQ(broker.count(Type::kDisconnect), 0u);
  }
}

// An output topic the broker would refuse, or one an input filter covers (the service would feed
// itself), is refused before anything is subscribed: one fatal line, status 1.
TEST(Start, RefusedOutputTopicIsFatalBeforeAnySubscription) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the broker and the four topics
    std::string line;               // the fatal line after its time stamp
  } cases[] = {
      {"multi-level wildcard",
       {"-mqtt-topic-steering", "e2e/#"},
       "unable to start service: invalid output topic \"e2e/#\": wildcards cannot be published"},
      {"single-level wildcard",
       {"-mqtt-topic-steering", "e2e/+/steering"},
       "unable to start service: invalid output topic \"e2e/+/steering\": wildcards cannot be published"},
      {"empty", {"-mqtt-topic-steering="}, "unable to start service: invalid output topic \"\": empty"},
      {"equal to an input topic",
       {"-mqtt-topic-steering", kTopics.rc},
       "unable to start service: invalid output topic \"e2e/rc/steering\": the input filter "
       "\"e2e/rc/steering\" matches it"},
      {"covered by an input filter",
       {"-mqtt-topic-tf-steering", "e2e/+"},
       "unable to start service: invalid output topic \"e2e/steering\": the input filter \"e2e/+\" "
       "matches it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics, c.args), CleanEnv());
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value()) << child.Stderr();
    EXPECT_EQ(*status, Exited(1)) << status->describe();
    const std::string err = child.Stderr();
    ASSERT_GE(err.size(), 20u) << err;
    EXPECT_TRUE(IsTimeStamp(err.substr(0, 20))) << err;
    EXPECT_EQ(err.substr(20), c.line + "\n");
    EXPECT_EQ(broker.count(Type::kSubscribe), 0u);
  }
}

TEST(Start, SignalWhileStillSubscribingStopsWithStatus0) {
  FakeBroker broker;
  broker.queue_replies(On::kSubscribe, {Reply::answer(), Reply::withhold()});  // no SUBACK for rc
  ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 2, kDeadline)) << child.Stderr();
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe() << "\n" << child.Stderr();
  EXPECT_EQ(broker.count(Type::kUnsubscribe), 1u);
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
  EXPECT_THAT(child.Stderr(), HasSubstr("Stop steering service\n"));
  EXPECT_THAT(child.Stderr(), Not(HasSubstr("unable to start service")));
}

TEST(Connect, SignalWhileConnectingTakesTheDefaultAction) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    FakeBroker broker;
    broker.set_default_reply(On::kConnect, Reply::withhold());
    ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv());
    ASSERT_TRUE(broker.wait_for_packets(Type::kConnect, 1, kDeadline)) << child.Stderr();
    ASSERT_TRUE(child.Signal(sig));
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Killed(sig)) << status->describe();
    EXPECT_EQ(child.Stderr(), "");
    EXPECT_EQ(broker.count(Type::kDisconnect), 0u);
  }
}

}  // namespace
}  // namespace e2e
