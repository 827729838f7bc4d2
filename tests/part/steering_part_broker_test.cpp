// The arbiter's registration and stop against a scripted broker, with the default hooks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "part/steering_part.hpp"
#include "tests/support/captured_fd.hpp"
#include "tests/support/fake_broker.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Type = mqtt::packet::Type;
using namespace std::chrono_literals;

std::unique_ptr<mqtt::Client> ConnectTo(const testsupport::FakeBroker& broker) {
  mqtt::Options options;
  options.transport.broker = broker.uri();
  options.session.client_id = "steering-test";
  auto client = std::make_unique<mqtt::Client>(std::move(options));
  mqtt::Token token = client->connect();
  token.wait();
  EXPECT_FALSE(token.error()) << token.error().message();
  return client;
}

TEST(SteeringPartOnBroker, RegistrationStopsAtTheFirstFailureAndKeepsEarlierSubscriptions) {
  testsupport::FakeBroker broker;
  auto client = ConnectTo(broker);
  // An empty radio-command topic: its subscription fails before anything is sent.
  auto arbiter = part::NewPart(*client, "out", "mode", "", "tf");
  testsupport::CapturedFd err(2);
  rc::Error got = arbiter->Start();
  const std::string text = err.Release();

  EXPECT_EQ(got, rc::Error("unable to register callback on topic : invalid Topic; empty string"));
  EXPECT_FALSE(arbiter->hasReleaseSignal());
  EXPECT_THAT(text, HasSubstr("Register callback on topic mode\n"));
  EXPECT_THAT(text, HasSubstr("Register callback on topic \n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("topic tf")));
  EXPECT_THAT(text,
              HasSubstr("unable to rgeister callbacks: unable to register callback on topic : invalid Topic; "
                        "empty string"));
  const auto subscribes = broker.packets(Type::kSubscribe);
  ASSERT_EQ(subscribes.size(), 1u);
  EXPECT_THAT(subscribes[0].filters, ElementsAre("mode"));
  EXPECT_EQ(broker.count(Type::kUnsubscribe), 0u);

  // The drive-mode subscription made before the failure still delivers.
  ASSERT_TRUE(broker.publish("mode", std::string("\x08\x02", 2)));
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (arbiter->driveMode() != 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(arbiter->driveMode(), 2);
  client->disconnect(50ms);
}

TEST(SteeringPartOnBroker, ConcurrentStopsUnsubscribeAndDisconnectOnce) {
  testsupport::FakeBroker broker;
  // Hold the UNSUBACK back so that the second Stop comes while the first is still under way.
  broker.queue_replies(testsupport::On::kUnsubscribe, {testsupport::Reply::answer().after(300ms)});
  auto client = ConnectTo(broker);
  auto arbiter = part::NewPart(*client, "out", "mode", "rc", "tf");
  testsupport::CapturedFd err(2);
  auto started = std::async(std::launch::async, [&] { return arbiter->Start(); });
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 3, 20s));

  auto first = std::async(std::launch::async, [&] { arbiter->Stop(); });
  ASSERT_TRUE(broker.wait_for_packets(Type::kUnsubscribe, 1, 20s));
  auto second = std::async(std::launch::async, [&] {
    arbiter->Stop();
    return client->is_connected();  // the first call's disconnect must be done by now
  });
  ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(second.get()) << "the second Stop returned before the first had finished";
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(started.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(started.get());
  arbiter->Stop();  // a later call returns at once
  ASSERT_TRUE(broker.wait_for_packets(Type::kDisconnect, 1, 20s));
  const std::string text = err.Release();

  const auto unsubscribes = broker.packets(Type::kUnsubscribe);
  ASSERT_EQ(unsubscribes.size(), 1u);
  EXPECT_THAT(unsubscribes[0].filters, ElementsAre("mode", "rc", "tf"));
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
  EXPECT_EQ(testsupport::CountLines(text, "Stop steering service"), 1) << text;
  EXPECT_EQ(testsupport::CountLines(text, "unable to unsubscribe service"), 0) << text;
}

}  // namespace
