// Connect, RegisterCallback, StopService and the default publish handler against a scripted broker.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "cli/connect.hpp"
#include "service/bus.hpp"
#include "tests/support/captured_fd.hpp"
#include "tests/support/fake_broker.hpp"

namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using Type = mqtt::packet::Type;
using namespace std::chrono_literals;

// Each row gets its own broker, so the one CONNECT packet found there belongs to that row.
TEST(ConnectOnBroker, SendsTheSessionSettingsAndTheCredentialsAsGiven) {
  struct Case {
    const char* name;
    std::string username, password, client_id;
    // nullopt means that the packet has no such field, which differs from a field that is present
    // but empty. With username "" and password "secret" both are expected to be absent, as MQTT
    // 3.1.1 allows no password without a user name.
    std::optional<std::string> want_username, want_password;
  };
  const Case cases[] = {
      {"user and password", "car", "secret", "velmora-steering", "car", "secret"},
      {"user only", "car", "", "id", "car", std::nullopt},
      {"password without user is not sent", "", "secret", "id", std::nullopt, std::nullopt},
      {"empty client id stays empty", "", "", "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeBroker broker;
    cli::Connection got = cli::Connect(broker.uri(), c.username, c.password, c.client_id);
    ASSERT_FALSE(got.error) << got.error.message();
    ASSERT_NE(got.client, nullptr);
    const auto connects = broker.packets(Type::kConnect);
    // A second CONNECT would mean that the first attempt had not been accepted.
    ASSERT_EQ(connects.size(), 1u);
    const testsupport::ConnectFields& f = *connects[0].connect;
    EXPECT_EQ(f.protocol_name, "MQTT");
    // Level 4 is how MQTT 3.1.1 identifies itself in the packet.
    EXPECT_EQ(f.level, 4);
    EXPECT_TRUE(f.clean_session());
    EXPECT_EQ(f.keep_alive, 30);
    EXPECT_EQ(f.will_topic, std::nullopt);
    EXPECT_EQ(f.client_id, c.client_id);
    EXPECT_EQ(f.username, c.want_username);
    EXPECT_EQ(f.password, c.want_password);
    got.client->disconnect(50ms);
  }
}

TEST(ConnectOnBroker, RefusalAtBothLevelsReportsTheLastAnswer) {
  testsupport::FakeBroker broker;
  // The two refusals differ on purpose: code 5 means not authorized, code 4 bad user name or
  // password. The expected error carries the text for 4, which shows that the second answer is
  // reported and not the first.
  broker.queue_replies(testsupport::On::kConnect,
                       {testsupport::Reply::answer(5), testsupport::Reply::answer(4)});
  cli::Connection got = cli::Connect(broker.uri(), "car", "wrong", "id");
  EXPECT_EQ(got.client, nullptr);
  EXPECT_EQ(got.error, rc::Error("unable to connect to mqtt bus: bad user name or password"));
  EXPECT_EQ(broker.count(Type::kConnect), 2u);
}

// All rows share one connection, so packets pile up in the broker and each row compares with the
// count taken at its start. The refused topics are caught in the client, before a packet is made.
TEST(RegisterCallbackOnBroker, SubscribesAtQos0OrFailsWithTheTopic) {
  struct Case {
    const char* name;
    std::string topic;
    std::string want_error;  // empty: success
  };
  const Case cases[] = {
      {"plain topic", "car/rc", ""},
      {"wildcards", "car/+/steering/#", ""},
      {"empty topic", "", "unable to register callback on topic : invalid Topic; empty string"},
      {"multi-level wildcard not last", "car/#/x",
       "unable to register callback on topic car/#/x: invalid Topic; multi-level wildcard must be last "
       "level"},
  };
  testsupport::FakeBroker broker;
  cli::Connection conn = cli::Connect(broker.uri(), "", "", "id");
  ASSERT_FALSE(conn.error) << conn.error.message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = broker.count(Type::kSubscribe);
    testsupport::CapturedFd err(2);
    rc::Error got =
        service::RegisterCallback(*conn.client, c.topic, [](mqtt::Client&, const mqtt::Message&) {});
    const std::string text = err.Release();
    // The line is expected for refused topics too, so it announces the attempt and not its
    // success. Whatever the logger puts in front of the message is left open.
    EXPECT_THAT(text, EndsWith(" Register callback on topic " + c.topic + "\n"));
    EXPECT_EQ(testsupport::CountLines(text, ""), 1) << text;
    if (c.want_error.empty()) {
      EXPECT_FALSE(got) << got.message();
      const auto subscribes = broker.packets(Type::kSubscribe);
      // Compared before back() is used, so the filter checked below is this row's and not one left
      // by an earlier row.
      ASSERT_EQ(subscribes.size(), before + 1);
      EXPECT_THAT(subscribes.back().filters, ElementsAre(c.topic));
      EXPECT_THAT(subscribes.back().requested_qos, ElementsAre(0));
    } else {
      EXPECT_EQ(got, rc::Error(c.want_error));
      EXPECT_EQ(broker.count(Type::kSubscribe), before) << "nothing may be sent for an invalid topic";
    }
  }
  conn.client->disconnect(50ms);
}

TEST(StopServiceOnBroker, UnsubscribesAllTopicsInOneRequestThenDisconnects) {
  testsupport::FakeBroker broker;
  cli::Connection conn = cli::Connect(broker.uri(), "", "", "id");
  ASSERT_FALSE(conn.error) << conn.error.message();
  testsupport::CapturedFd err(2);
  service::StopService("steering", *conn.client, {"mode", "rc", "tf"});
  EXPECT_FALSE(conn.client->is_connected());
  // The client can be done with its disconnect before the broker has read the packet, so the
  // recorded packets are looked at only after this wait.
  ASSERT_TRUE(broker.wait_for_packets(Type::kDisconnect, 1, 20s));
  const std::string text = err.Release();
  EXPECT_THAT(text, EndsWith(" Stop steering service\n"));
  EXPECT_EQ(testsupport::CountLines(text, ""), 1) << text;
  const auto unsubscribes = broker.packets(Type::kUnsubscribe);
  // One packet has to carry all three filters, in the order they were given; three single requests
  // would fail here.
  ASSERT_EQ(unsubscribes.size(), 1u);
  EXPECT_THAT(unsubscribes[0].filters, ElementsAre("mode", "rc", "tf"));
  const auto all = broker.packets();
  EXPECT_EQ(all.back().type, Type::kDisconnect) << "the disconnect comes after the unsubscription";
}

TEST(ConnectOnBroker, UncoveredMessagesGoToStandardOutput) {
  testsupport::FakeBroker broker;
  cli::Connection conn = cli::Connect(broker.uri(), "", "", "id");
  ASSERT_FALSE(conn.error) << conn.error.message();
  // Holds a null byte, so the length is given explicitly; a handler that treated the payload as a
  // C string would lose everything after the first byte.
  const std::string payload("\x01\x00raw\xfe", 6);
  testsupport::CapturedFd out(1);
  // This client has subscribed to nothing, so no callback matches and the message falls through to
  // the default handler.
  ASSERT_TRUE(broker.publish("nobody/listens", payload));
  const std::string want = "TOPIC: nobody/listens\nMSG: " + payload + "\n";
  // The message arrives asynchronously, so the capture stays open until the text is complete. The
  // result is ignored here because the comparison after Release gives the verdict.
  out.WaitFor([&](const std::string& t) { return t == want; });
  const std::string text = out.Release();
  EXPECT_EQ(text, want);
  conn.client->disconnect(50ms);
}

TEST(ConnectOnBroker, AFailedResubscriptionAfterReconnectionIsLogged) {
  testsupport::FakeBroker broker;
  // Starts from the settings the service itself uses and shortens only the reconnect pauses, so
  // the test does not sit through the normal ones.
  mqtt::Options fast = cli::SessionSettings();
  fast.session.first_reconnect_pause = 50ms;
  fast.session.max_reconnect_interval = 200ms;
  cli::Connection conn = cli::ConnectWithOptions(fast, broker.uri(), "", "", "id");
  ASSERT_FALSE(conn.error) << conn.error.message();
  testsupport::CapturedFd err(2);
  ASSERT_FALSE(service::RegisterCallback(*conn.client, "car/rc", [](mqtt::Client&, const mqtt::Message&) {}));
  // Queued only after the first subscription has succeeded, so that the refusal meets the one
  // repeated after the reconnection. 0x80 is the failure code of a SUBACK.
  broker.queue_replies(testsupport::On::kSubscribe, {testsupport::Reply::answer(0x80)});
  ASSERT_TRUE(broker.drop_connection());
  const std::string want = "unable to register callback on topic car/rc: ";
  err.WaitFor([&](const std::string& t) { return t.find(want) != std::string::npos; });
  // Disconnects while the capture is still open, so a line written on the way out would be counted
  // as well.
  conn.client->disconnect(50ms);
  const std::string text = err.Release();
  EXPECT_EQ(testsupport::CountLines(text, want), 1) << text;
  // The two lines are the announcement from RegisterCallback and the failed resubscription.
  EXPECT_EQ(testsupport::CountLines(text, ""), 2) << "loss and reconnection must stay silent:\n" << text;
}

}  // namespace
