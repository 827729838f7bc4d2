// The scripted fake broker is what the client tests trust; these drive it with raw packets.
#include "tests/support/fake_broker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "tests/mqtt/raw_client.hpp"

namespace {

namespace pk = mqtt::packet;
using testsupport::FakeBroker;
using testsupport::On;
using testsupport::Reply;
using namespace std::chrono_literals;

using testsupport::RawClient;

constexpr auto kDeadline = 5s;

pk::Bytes connect_packet(std::string_view client_id, std::optional<std::string_view> user = std::nullopt) {
  pk::Bytes out;
  pk::encode_connect({.level = 4, .keep_alive = 30, .client_id = client_id, .username = user}, out);
  return out;
}

const pk::Bytes kConnackAccepted = {0x20, 0x02, 0x00, 0x00};
const pk::Bytes kPingreq = {0xc0, 0x00};
const pk::Bytes kPingresp = {0xd0, 0x00};

TEST(FakeBroker, ConnectRepliesFollowTheScriptPerConnection) {
  FakeBroker broker;
  // The replies are used up in order, one per CONNECT and across connections, so the first three
  // clients each meet a different one and the fourth finds the queue empty.
  broker.queue_replies(On::kConnect, {Reply::answer(4), Reply::send_raw(kPingresp), Reply::withhold()});

  RawClient refused(broker.port());
  ASSERT_TRUE(refused.send(connect_packet("one", "user")));
  EXPECT_EQ(refused.read_packet(), (pk::Bytes{0x20, 0x02, 0x00, 0x04}));
  EXPECT_TRUE(refused.closed_by_peer());  // a refusing CONNACK ends the connection

  RawClient wrong_first(broker.port());
  ASSERT_TRUE(wrong_first.send(connect_packet("two")));
  EXPECT_EQ(wrong_first.read_packet(), kPingresp);

  RawClient withheld(broker.port());
  ASSERT_TRUE(withheld.send(connect_packet("three")));
  ASSERT_TRUE(withheld.send(kPingreq));  // answered, so the CONNACK would have come before it
  EXPECT_EQ(withheld.read_packet(), kPingresp);

  RawClient accepted(broker.port());  // the script is used up: the default accepts
  ASSERT_TRUE(accepted.send(connect_packet("four")));
  EXPECT_EQ(accepted.read_packet(), kConnackAccepted);

  ASSERT_TRUE(broker.wait_for_packets(pk::Type::kConnect, 4, kDeadline));
  EXPECT_EQ(broker.accepted_connections(), 4u);
  const auto connects = broker.packets(pk::Type::kConnect);
  // Each client had read its answer before the next one connected, so the records stand in the
  // order of creation: index 0 is "one" and index 3 is "four".
  EXPECT_EQ(connects[0].connection, 0u);
  EXPECT_EQ(connects[0].connect->protocol_name, "MQTT");
  EXPECT_EQ(connects[0].connect->client_id, "one");
  EXPECT_EQ(connects[0].connect->username, "user");
  EXPECT_EQ(connects[0].connect->password, std::nullopt);
  EXPECT_TRUE(connects[0].connect->clean_session());
  EXPECT_EQ(connects[3].connect->client_id, "four");
  EXPECT_EQ(connects[3].raw, connect_packet("four"));
  EXPECT_FALSE(broker.connection_open(0));
  // The broker itself ended connection 0 after the refusal, so it is no longer open and yet does
  // not count as closed by the client.
  EXPECT_FALSE(broker.closed_by_client(0));
  EXPECT_TRUE(broker.connection_open(3));
}

TEST(FakeBroker, AcksPushesAndConnectionControl) {
  FakeBroker broker;
  broker.queue_replies(On::kSubscribe, {Reply::answer(0x80), Reply::withhold()});
  broker.queue_replies(On::kUnsubscribe, {Reply::answer().after(200ms)});
  // A default serves every ping that finds no queued reply, unlike the queued replies above, which
  // serve one request each.
  broker.set_default_reply(On::kPing, Reply::withhold());

  RawClient client(broker.port());
  ASSERT_TRUE(client.send(connect_packet("c")));
  ASSERT_EQ(client.read_packet(), kConnackAccepted);

  pk::Bytes sub1, sub2, unsub, want_suback, want_unsuback;
  pk::encode_subscribe({.packet_id = 1, .filters = {{"a/+", 1}}}, sub1);
  pk::encode_subscribe({.packet_id = 2, .filters = {{"b", 0}}}, sub2);
  pk::encode_unsubscribe({.packet_id = 3, .filters = {"a/+", "b"}}, unsub);
  pk::encode_suback({.packet_id = 1, .return_codes = {0x80}}, want_suback);
  pk::encode_unsuback({.packet_id = 3}, want_unsuback);

  ASSERT_TRUE(client.send(sub1));
  EXPECT_EQ(client.read_packet(), want_suback);
  // Withheld SUBACK and PINGRESP: the UNSUBACK sent after them is the next packet to arrive.
  ASSERT_TRUE(client.send(sub2));
  ASSERT_TRUE(client.send(kPingreq));
  // The clock is read before the send, so the measured time can only come out longer than the
  // broker's delay, and the lower bound of 200 ms also holds on a slow machine.
  const auto sent_unsubscribe = std::chrono::steady_clock::now();
  ASSERT_TRUE(client.send(unsub));
  EXPECT_EQ(client.read_packet(), want_unsuback);
  EXPECT_GE(std::chrono::steady_clock::now() - sent_unsubscribe, 200ms);

  ASSERT_TRUE(broker.publish("a/b", "hi"));
  pk::Bytes want_publish;
  pk::encode_publish({.topic = "a/b", .payload = "hi"}, want_publish);
  EXPECT_EQ(client.read_packet(), want_publish);
  ASSERT_TRUE(broker.send_raw({0xd0, 0x00}));
  EXPECT_EQ(client.read_packet(), kPingresp);

  const auto subs = broker.packets(pk::Type::kSubscribe);
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].packet_id, 1);
  EXPECT_EQ(subs[0].filters, std::vector<std::string>{"a/+"});
  EXPECT_EQ(subs[0].requested_qos, std::vector<std::uint8_t>{1});
  EXPECT_EQ(broker.packets(pk::Type::kUnsubscribe).at(0).filters, (std::vector<std::string>{"a/+", "b"}));
  EXPECT_EQ(broker.count(pk::Type::kPingreq), 1u);

  ASSERT_TRUE(broker.drop_connection());
  EXPECT_TRUE(client.closed_by_peer());
  // With its only connection gone the broker has nobody to send to, and publish says so by
  // returning false.
  EXPECT_FALSE(broker.publish("a/b", "nobody listens"));

  broker.stop_accepting();
  EXPECT_FALSE(RawClient(broker.port()).connected());
  ASSERT_TRUE(broker.start_accepting());
  RawClient again(broker.port());
  EXPECT_TRUE(again.connected());
  // A connect succeeds once the kernel has finished the handshake, possibly before the broker took
  // the connection, hence the wait. The count includes the dropped connection: the first client
  // and this one make 2.
  EXPECT_TRUE(broker.wait_for_connections(2, kDeadline));
}

TEST(FakeBroker, RecordsMalformedPacketsAndClientCloses) {
  FakeBroker broker;
  {
    RawClient bad_length(broker.port());
    // 0x30 is a PUBLISH. Each 0xff has the continuation bit set, so the fourth length byte still
    // asks for a fifth, one more than MQTT allows. The record keeps the type from the first byte
    // although the packet is marked malformed.
    ASSERT_TRUE(bad_length.send({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}));  // five-byte remaining length
    EXPECT_TRUE(bad_length.closed_by_peer());
  }
  {
    RawClient bye(broker.port());
    ASSERT_TRUE(bye.send(connect_packet("c")));
    ASSERT_EQ(bye.read_packet(), kConnackAccepted);
    ASSERT_TRUE(bye.send({0xe0, 0x00}));
    EXPECT_TRUE(bye.closed_by_peer());
  }
  ASSERT_TRUE(broker.wait_for([&] { return !broker.connection_open(1); }, kDeadline));
  const auto all = broker.packets();
  // The malformed PUBLISH on connection 0, then the CONNECT and the DISCONNECT on connection 1.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_TRUE(all[0].malformed);
  EXPECT_EQ(all[0].type, pk::Type::kPublish);
  EXPECT_FALSE(broker.closed_by_client(0));
  EXPECT_EQ(all[2].type, pk::Type::kDisconnect);
  // The client still held its socket open when it saw the broker end the connection, so it is the
  // DISCONNECT that makes this one count as closed by the client.
  EXPECT_TRUE(broker.closed_by_client(1));
}

}  // namespace
