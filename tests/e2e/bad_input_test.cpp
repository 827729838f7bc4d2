// Hostile input everywhere, against the rc-steering binary and a real mosquitto: malformed, empty and
// 1 MiB payloads on every input topic, topic options that MQTT refuses (wildcards where they cannot
// stand, invalid UTF-8, over-long names), and malformed environment values and options. Each must give
// a clear error or the stated behaviour, never a crash and never a hang: every run is bounded.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

#include "tests/e2e/harness.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/ports.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Input;
using testsupport::Exited;

constexpr char kDecodeFailure[] = "unable to unmarshal protobuf events.DriveModeMessage message: proto";

std::string FromHex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 3) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

class AgainstMosquitto : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto program";
    ASSERT_TRUE(rig_.ConnectPeers());
  }

  e2e::Rig rig_;
};

TEST_F(AgainstMosquitto, MalformedEmptyAndLargePayloadsOnEveryInput) {
  ASSERT_TRUE(rig_.StartService());
  e2e::Service& service = *rig_.service;

  struct Case {
    const char* name;
    std::string payload;
    std::optional<std::int32_t> mode;  // nothing: must not decode
  };
  const std::string one_mib_pilot = [] {
    std::string s;
    while (s.size() < (1u << 20)) s += FromHex("08 02");
    return s;
  }();
  // Field 2 as one length-delimited value of nearly 1 MiB: an unknown field, mode INVALID.
  const std::string one_mib_unknown = FromHex("12 f9 ff 3f") + std::string((1u << 20) - 7, 'u');
  const std::string deep_groups = std::string(100000, '\x0b') + std::string(100000, '\x0c');
  const Case cases[] = {
      {"empty", "", 0},
      {"user", FromHex("08 01"), 1},
      {"pilot", FromHex("08 02"), 2},
      {"undeclared", FromHex("08 07"), 7},
      {"last wins", FromHex("08 01 08 02"), 2},
      {"low 32 bits", FromHex("08 81 80 80 80 10"), 1},
      {"minus one", FromHex("08 ff ff ff ff ff ff ff ff ff 01"), -1},
      {"unknown field", FromHex("10 05"), 0},
      {"field 1 length-delimited", FromHex("0a 00"), 0},
      {"field 1 fixed32", FromHex("0d 01 00 00 00"), 0},
      {"empty group", FromHex("0b 0c"), 0},
      {"largest field number", FromHex("fa ff ff ff 0f 00"), 0},
      {"truncated varint", FromHex("08"), std::nullopt},
      {"truncated varint 2", FromHex("08 80"), std::nullopt},
      {"length past end", FromHex("0a 05 01"), std::nullopt},
      {"truncated fixed32", FromHex("0d 01"), std::nullopt},
      {"field 0", FromHex("00"), std::nullopt},
      {"end group at top", FromHex("0c"), std::nullopt},
      {"open group", FromHex("0b"), std::nullopt},
      {"mismatched group", FromHex("0b 14"), std::nullopt},
      {"wire type 6", FromHex("0e"), std::nullopt},
      {"wire type 7", FromHex("0f"), std::nullopt},
      {"tenth byte above 1", FromHex("08 ff ff ff ff ff ff ff ff ff 02"), std::nullopt},
      {"field 2^29", FromHex("82 80 80 80 10 00"), std::nullopt},
      {"groups nested 100000 deep", deep_groups, std::nullopt},
      {"1 MiB of PILOT", one_mib_pilot, 2},
      {"1 MiB unknown field", one_mib_unknown, 0},
      {"1 MiB of 0xff", std::string(1u << 20, '\xff'), std::nullopt},
  };

  // Before each case a known mode (alternating USER and PILOT) so that "the mode stays" shows; after it
  // one message of each source, plus an empty and a 1 MiB one, which must be forwarded byte for byte.
  std::vector<Input> inputs;
  int failures = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string tag = std::to_string(i) + " " + c.name;
    inputs.push_back(Input::Mode(i % 2 == 0 ? 1 : 2));
    inputs.push_back(c.mode ? Input{Input::Kind::kDriveMode, c.payload, c.mode} : Input::BadMode(c.payload));
    if (!c.mode) ++failures;
    inputs.push_back(Input::Rc("rc after " + tag));
    inputs.push_back(Input::Tf("tf after " + tag));
  }
  std::string large_rc(1u << 20, 'r'), large_tf(1u << 20, 't');
  large_rc[0] = '\0';
  large_tf.back() = '\xff';
  for (std::int32_t mode : {1, 2}) {
    inputs.push_back(Input::Mode(mode));
    inputs.push_back(Input::Rc(""));
    inputs.push_back(Input::Tf(""));
    inputs.push_back(Input::Rc(large_rc));
    inputs.push_back(Input::Tf(large_tf));
  }
  inputs.push_back(Input::Mode(1));
  inputs.push_back(Input::Rc("end"));

  const std::vector<std::string> want = e2e::ExpectedOutput(inputs);
  ASSERT_FALSE(e2e::PublishAll(rig_.publisher, rig_.topics, inputs));
  ASSERT_TRUE(rig_.output.WaitUntil(
      [](const auto& got) { return !got.empty() && got.back().payload == "end"; }, 120s))
      << rig_.output.count() << " of " << want.size() << " forwarded\n"
      << service.process().Stderr();
  const auto got = rig_.output.received();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].payload.size(), want[i].size()) << "output " << i;
    EXPECT_TRUE(got[i].payload == want[i]) << "output " << i << " differs; want " << want[i].substr(0, 40);
  }

  // One error line per payload that does not decode, and the service still runs.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (testsupport::CountOf(service.process().Stderr(), kDecodeFailure) <
             static_cast<std::size_t>(failures) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(testsupport::CountOf(service.process().Stderr(), kDecodeFailure),
            static_cast<std::size_t>(failures))
      << service.process().Stderr();
  EXPECT_TRUE(service.Stop(20s)) << service.process().Stderr();
}

// Topic options that a broker refuses. A bad input topic fails the start with the subscription's
// error; an output topic that cannot be published fails it before anything is subscribed. One that
// the broker accepts but denies publications on is not noticed at start-up, and what the broker does
// with them must not bring the service down.
TEST_F(AgainstMosquitto, TopicOptionsThatMqttRefuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool starts;  // false: exits with status 1 and `want` on standard error
    std::string want;
  };
  const Case cases[] = {
      {"multi-level wildcard not last",
       {"-mqtt-topic-rc-steering", "car/#/rc"},
       false,
       "unable to start service: unable to register callback on topic car/#/rc: invalid Topic; "
       "multi-level wildcard must be last level"},
      {"empty drive-mode topic",
       {"-mqtt-topic-drive-mode", ""},
       false,
       "unable to start service: unable to register callback on topic : invalid Topic; empty string"},
      {"input topic not UTF-8",
       {"-mqtt-topic-tf-steering", "car/\xff\xfe"},
       false,
       "unable to start service: unable to register callback on topic car/\xff\xfe: "},
      {"wildcard output topic",
       {"-mqtt-topic-steering", "car/#"},
       false,
       "unable to start service: invalid output topic \"car/#\": wildcards cannot be published"},
      {"output topic not UTF-8",
       {"-mqtt-topic-steering", "car/\xc3"},
       false,
       "unable to start service: invalid output topic \"car/\\xc3\": not valid UTF-8"},
      {"output topic reserved for the broker", {"-mqtt-topic-steering", "$SYS/steering"}, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Service service(rig_.broker.port(), rig_.topics, c.args);
    ASSERT_TRUE(service.process().ok()) << service.process().spawn_error();
    if (!c.starts) {
      const auto status = service.process().Wait(30s);
      ASSERT_TRUE(status) << "still running after 30 s\n" << service.process().Stderr();
      EXPECT_EQ(*status, Exited(1)) << status->describe();
      EXPECT_NE(service.process().Stderr().find(c.want), std::string::npos) << service.process().Stderr();
      continue;
    }
    // It subscribed: a radio-command message goes out on the refused topic and the broker denies it,
    // or may close the connection for it, again and again. The service reconnects if need be, and a
    // signal still stops it cleanly.
    ASSERT_TRUE(service.process().WaitForStderr("Register callback on topic " + rig_.topics.tf, 20s))
        << service.process().Stderr();
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(rig_.publisher.Publish(rig_.topics.rc, "rc " + std::to_string(i)));
      std::this_thread::sleep_for(50ms);  // pacing only
    }
    EXPECT_FALSE(service.process().Wait(500ms)) << "it ended on its own\n" << service.process().Stderr();
    EXPECT_TRUE(service.Stop(20s)) << service.process().Stderr();
  }
}

// An input topic longer than the 65535 bytes an MQTT string can hold cannot be subscribed as given:
// the start must fail with the subscription's error rather than subscribe a shortened topic.
TEST_F(AgainstMosquitto, InputTopicLongerThanMqttAllowsIsRefused) {
  const std::string long_topic(70000, 'a');
  e2e::Service service(rig_.broker.port(), rig_.topics, {"-mqtt-topic-tf-steering", long_topic});
  ASSERT_TRUE(service.process().ok()) << service.process().spawn_error();
  const auto status = service.process().Wait(20s);
  ASSERT_TRUE(status) << "it started with a topic that cannot be subscribed";
  EXPECT_EQ(*status, Exited(1)) << status->describe();
  EXPECT_NE(
      service.process().Stderr().find("unable to start service: unable to register callback on topic aaaa"),
      std::string::npos);
}

// Malformed environment values and options: the parser's and the connection's errors, each bounded.
TEST(BadConfiguration, EnvironmentAndOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string want;  // on standard error
  };
  const testsupport::RefusingPort refusing;
  const std::string closed = "tcp://127.0.0.1:" + std::to_string(refusing.port());
  const std::string doubled = "unable to connect to mqtt bus: unable to connect to mqtt bus: ";
  const Case cases[] = {
      {"MQTT_QOS not a number", {"-mqtt-broker", closed}, {"MQTT_QOS=abc"}, 2, "invalid int value: "},
      {"MQTT_QOS out of range",
       {"-mqtt-broker", closed},
       {"MQTT_QOS=99999999999999999999"},
       2,
       "invalid int value: "},
      {"MQTT_QOS with a blank", {"-mqtt-broker", closed}, {"MQTT_QOS= 1"}, 2, "invalid int value: "},
      {"qos option not a number", {"-mqtt-qos=one"}, {}, 2, "invalid value \"one\" for flag -mqtt-qos: "},
      {"retain option not a boolean", {"-mqtt-retain=maybe"}, {}, 2, "invalid boolean value \"maybe\""},
      {"option without its value", {"-mqtt-broker"}, {}, 2, "flag needs an argument: -mqtt-broker"},
      {"unknown option", {"-mqtt-brokr=x"}, {}, 2, "flag provided but not defined: -mqtt-brokr"},
      {"bad option syntax", {"---mqtt-qos=1"}, {}, 2, "bad flag syntax: ---mqtt-qos=1"},
      {"broker URI that does not parse",
       {"x"},
       {"MQTT_BROKER=tcp://[::1"},
       1,
       doubled + "no servers defined to connect to"},
      {"broker URI with a control character",
       {"-mqtt-broker", "tcp://127.0.0.1\x01:1883"},
       {},
       1,
       doubled + "no servers defined to connect to"},
      {"unknown scheme", {"-mqtt-broker", "gopher://127.0.0.1:1883"}, {}, 1, "unknown protocol"},
      {"host without a port", {"-mqtt-broker", "127.0.0.1"}, {}, 1, doubled},
      {"nothing listening", {"-mqtt-broker", closed}, {}, 1, doubled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ChildProcess child(e2e::ServiceBinary(), c.args, testsupport::CleanEnv(c.env));
    ASSERT_TRUE(child.ok()) << child.spawn_error();
    const auto status = child.Wait(30s);
    ASSERT_TRUE(status) << "still running after 30 s\n" << child.Stderr();
    EXPECT_EQ(*status, Exited(c.status)) << status->describe() << "\n" << child.Stderr();
    EXPECT_NE(child.Stderr().find(c.want), std::string::npos) << child.Stderr();
  }
}

// Credentials and a client identifier that a broker cannot take: the connection fails with an error or
// the broker accepts it, within a bound, and the process never hangs or crashes.
TEST_F(AgainstMosquitto, CredentialsAndClientIdsThatABrokerMayRefuse) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
  };
  const Case cases[] = {
      {"user name not UTF-8", {"MQTT_USERNAME=\xff\xfe", "MQTT_PASSWORD=p"}},
      {"client identifier not UTF-8", {"MQTT_CLIENT_ID=\xc3("}},
      {"client identifier longer than MQTT allows", {"MQTT_CLIENT_ID=" + std::string(70000, 'c')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Service service(rig_.broker.port(), rig_.topics, {}, c.env);
    ASSERT_TRUE(service.process().ok()) << service.process().spawn_error();
    // Either it fails to connect (status 1, the doubled prefix) or it starts and subscribes.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<testsupport::ExitStatus> status;
    while (!(status = service.process().Wait(100ms)) &&
           service.process().Stderr().find("Register callback on topic " + rig_.topics.tf) ==
               std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (status) {
      EXPECT_EQ(*status, Exited(1)) << status->describe() << "\n" << service.process().Stderr();
      EXPECT_NE(
          service.process().Stderr().find("unable to connect to mqtt bus: unable to connect to mqtt bus: "),
          std::string::npos)
          << service.process().Stderr();
      RecordProperty(c.name, "refused");
    } else {
      ASSERT_NE(service.process().Stderr().find("Register callback on topic " + rig_.topics.tf),
                std::string::npos)
          << "neither connected nor failed within 30 s\n"
          << service.process().Stderr();
      EXPECT_TRUE(service.Stop(20s)) << service.process().Stderr();
      RecordProperty(c.name, "accepted");
    }
  }
}

}  // namespace
