/*
 * Checks the bus helpers and the connection event logger without a broker: the clients here never
 * connect, so subscribing and unsubscribing fail with "not Connected". Each test redirects
 * standard output or standard error, makes its calls, and asserts on the text once the redirection
 * has ended.
 */
#include "service/bus.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "cli/connect.hpp"
#include "tests/support/captured_fd.hpp"

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

// The message refers to the caller's strings, so they must outlive its use.
mqtt::Message On(std::string_view topic, std::string_view payload) {
  mqtt::Message m;
  m.topic = topic;
  m.payload = payload;
  return m;
}

TEST(DefaultPublishHandler, WritesTopicAndRawPayloadLinesAtOnce) {
  mqtt::Client client{mqtt::Options{}};
  // The length is explicit because the first byte is a null, which would otherwise leave the
  // string empty.
  const std::string payload("\x00\xff\"bin\\\n", 8);  // not text: must come out byte for byte
  testsupport::CapturedFd out(1);
  service::DefaultPublishHandler(client, On("car/one", payload));
  // Read before anything flushes standard output: the lines must already be there.
  const std::string first = out.Text();
  // An empty topic and payload still produce both lines, with nothing after the labels.
  service::DefaultPublishHandler(client, On("", ""));
  const std::string text = out.Release();
  EXPECT_EQ(first, "TOPIC: car/one\nMSG: " + payload + "\n");
  EXPECT_EQ(text, first + "TOPIC: \nMSG: \n");
}

TEST(StopService, OnADisconnectedClientLogsTheStopAndTheUnsubscribeFailure) {
  mqtt::Client client{mqtt::Options{}};
  testsupport::CapturedFd err(2);
  // Must return normally although there is no session: the failed unsubscription is logged, not
  // passed to the caller.
  service::StopService("steering", client, {"a", "b"});
  const std::string text = err.Release();
  EXPECT_THAT(text, HasSubstr(" Stop steering service\n"));
  EXPECT_THAT(text, HasSubstr(" unable to unsubscribe service: not Connected\n"));
  EXPECT_EQ(testsupport::CountLines(text, ""), 2) << text;
}

TEST(RegisterCallback, OnADisconnectedClientFailsWithTheTopic) {
  mqtt::Client client{mqtt::Options{}};
  testsupport::CapturedFd err(2);
  rc::Error got = service::RegisterCallback(client, "car/mode", [](mqtt::Client&, const mqtt::Message&) {});
  const std::string text = err.Release();
  EXPECT_EQ(got, rc::Error("unable to register callback on topic car/mode: not Connected"));
  // The announcement is the last thing written, so the failure itself is returned and not logged
  // as well.
  EXPECT_THAT(text, EndsWith(" Register callback on topic car/mode\n"));
}

TEST(LogConnectionEvent, OnlyAFailedResubscriptionWritesALine) {
  using Kind = mqtt::ConnectionEvent::Kind;
  // One capture spans all three events, so the single line counted below also proves that the
  // first two stayed silent.
  testsupport::CapturedFd err(2);
  cli::LogConnectionEvent({Kind::kConnectionLost, "", rc::Error("EOF")});
  cli::LogConnectionEvent({Kind::kReconnected, "", {}});
  cli::LogConnectionEvent(
      {Kind::kResubscribeFailed, "car/rc", rc::Error("subscription refused by the broker")});
  const std::string text = err.Release();
  EXPECT_THAT(text,
              EndsWith(" unable to register callback on topic car/rc: subscription refused by the broker\n"));
  EXPECT_EQ(testsupport::CountLines(text, ""), 1) << text;
}

}  // namespace
