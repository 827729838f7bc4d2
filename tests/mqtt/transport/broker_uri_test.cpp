#include "mqtt/transport/broker_uri.hpp"

#include <gtest/gtest.h>

namespace {

// A parsed URI in one line: scheme|user|password|host|port|path|query (absent user or password: "-").
std::string describe(const std::optional<mqtt::BrokerUri>& u) {
  if (!u) return "nullopt";
  return u->scheme + "|" + u->user.value_or("-") + "|" + u->password.value_or("-") + "|" + u->host + "|" +
         u->port + "|" + u->path + "|" + u->query;
}

TEST(BrokerUri, Parse) {
  struct Case {
    const char* uri;
    const char* want;
  };
  const Case cases[] = {
      {":1883", "tcp|-|-|127.0.0.1|1883||"},
      {"127.0.0.1:1883", "tcp|-|-|127.0.0.1|1883||"},
      {"localhost", "tcp|-|-|localhost|||"},
      {"TCP://h:1", "tcp|-|-|h|1||"},
      {"mqtt://u:p@h:1", "mqtt|u|p|h|1||"},
      {"mqtt://u@h:1", "mqtt|u|-|h|1||"},
      {"mqtt://u:@h:1", "mqtt|u||h|1||"},
      {"mqtt://a%40b:p%3Aq%25@h:1", "mqtt|a@b|p:q%|h|1||"},
      {"mqtt://a@b:c@h:1", "mqtt|a@b|c|h|1||"},  // the last "@" ends the user information
      {"ws://h:8080/mqtt?x=1", "ws|-|-|h|8080|/mqtt|x=1"},
      {"wss://h:443/mqtt#frag", "wss|-|-|h|443|/mqtt|"},
      {"[::1]:1883", "tcp|-|-|::1|1883||"},
      {"mqtt://u@[::1]:1/", "mqtt|u|-|::1|1|/|"},
      {"tcp://[fe80::1%25eth0]:1883", "tcp|-|-|fe80::1%eth0|1883||"},
      {"ssl://h:", "ssl|-|-|h|||"},
      {"unix:///run/mosquitto/mqtt.sock", "unix|-|-|||/run/mosquitto/mqtt.sock|"},
      {"unix://name", "unix|-|-|name|||"},
      {"foo://h:1", "foo|-|-|h|1||"},  // parses; the transport refuses the scheme
      {"tcp://[::1", "nullopt"},
      {"tcp://[::1]x", "nullopt"},
      {"tcp://h:12a", "nullopt"},
      {"tcp://h:-1", "nullopt"},
      {"tcp://h%zz:1", "nullopt"},
      {"tcp://a b:1", "nullopt"},
      {"tcp://h\t:1", "nullopt"},
      {"tcp://h:1/p\n", "nullopt"},
      {"mqtt://u%2:p@h:1", "nullopt"},
      {"mqtt://u ser@h:1", "nullopt"},
      {"1tcp://h:1", "nullopt"},
      {"://h:1", "nullopt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(describe(mqtt::parse_broker_uri(c.uri)), c.want);
  }
}

TEST(BrokerUri, TextIsTheWholeUriAfterThePrefixes) {
  EXPECT_EQ(mqtt::parse_broker_uri(":1883")->text, "tcp://127.0.0.1:1883");
  EXPECT_EQ(mqtt::parse_broker_uri("h:1")->text, "tcp://h:1");
  EXPECT_EQ(mqtt::parse_broker_uri("WS://h:80/mqtt?a=b")->text, "WS://h:80/mqtt?a=b");
}

}  // namespace
