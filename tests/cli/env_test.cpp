/*
 * Checks how MQTT_* variables become default option values, how the command line overrides them,
 * and what the usage text and error output then look like. The fixture clears those variables
 * before each test and restores them afterwards, so a test works on the real process environment
 * and sets just what it needs. Order matters: declaring the options reads the environment, so
 * variables are set first, then options declared, then arguments parsed. Cases that end the
 * process run in a child, whose exit status and output the test inspects.
 */
#include "cli/env.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "cmd/rc-steering/options.hpp"
#include "tests/cli/child.hpp"
#include "tests/cmd/rc-steering/listing.hpp"
#include "tests/support/captured_fd.hpp"

// POSIX leaves this declaration to the program. The array holds "KEY=value" strings and ends with
// a null pointer, on which the loops below stop.
extern char** environ;

namespace {

// Every test starts from an environment without MQTT_* variables and gets the original one back.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const size_t eq = entry.find('=');
      // The split is at the first '=', so a value containing one stays whole: MQTT_X=a=b is saved
      // as MQTT_X and a=b.
      if (entry.rfind("MQTT_", 0) == 0) saved_.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    ClearMqttEnv();
  }
  // Clearing comes first because restoring alone would leave behind variables that the test added
  // and that were not in the environment before.
  void TearDown() override {
    ClearMqttEnv();
    for (const auto& [key, value] : saved_) ::setenv(key.c_str(), value.c_str(), 1);
  }
  // Names are collected in one pass and removed in a second: unsetenv changes environ, so removing
  // while walking it could skip entries.
  static void ClearMqttEnv() {
    std::vector<std::string> keys;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (entry.rfind("MQTT_", 0) == 0) keys.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string& key : keys) ::unsetenv(key.c_str());
  }
  // An existing value is overwritten. An empty value leaves the variable present but empty, which
  // counts as unset for the strings and integers tested here but as true for MQTT_RETAIN.
  static void Set(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [key, value] : vars) ::setenv(key.c_str(), value.c_str(), 1);
  }

 private:
  // GoogleTest builds a new fixture object for each test, so this starts empty and holds only what
  // SetUp found.
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A plain logger line: the local date and time, a blank, then `message`.
void ExpectLogLine(const std::string& line, const std::string& message) {
  static const std::regex stamp("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  // The stamp takes 10 characters for the date, 8 for the time and 2 blanks, 20 in all. The check
  // is fatal because substr(20) throws on a shorter line.
  ASSERT_GE(line.size(), 20u) << line;
  EXPECT_TRUE(std::regex_match(line.substr(0, 20), stamp)) << line;
  EXPECT_EQ(line.substr(20), message);
}

// Newlines are dropped and empty lines in between are kept: "a\n\nb\n" gives "a", "" and "b",
// without an empty element at the end.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));  // an unterminated last line
  return lines;
}

TEST_F(EnvTest, SetDefaultValueFromEnvTreatsEmptyAsUnset) {
  std::string v = "old";
  cli::SetDefaultValueFromEnv(&v, "MQTT_X", "fallback");
  EXPECT_EQ(v, "fallback");
  Set({{"MQTT_X", ""}});
  // Reset, so that the fallback has to be written again and is not simply left over from the first
  // call.
  v = "old";
  cli::SetDefaultValueFromEnv(&v, "MQTT_X", "fallback");
  EXPECT_EQ(v, "fallback");
  // The blanks around the value must survive: the text is taken as it is, not trimmed.
  Set({{"MQTT_X", " value "}});
  cli::SetDefaultValueFromEnv(&v, "MQTT_X", "fallback");
  EXPECT_EQ(v, " value ");
}

// The target starts at 42 and the fallback is 3, which tells the outcomes apart: 3 means the
// fallback was used, 42 that a failed conversion left the target alone, and another number that
// the text was converted.
TEST_F(EnvTest, SetIntDefaultValueFromEnv) {
  struct Case {
    const char* name;
    std::optional<std::string> env;
    std::int64_t want;
    std::string error;  // empty when the conversion succeeds
  };
  // Only decimal digits with at most one sign are accepted, so "007" is 7 and "0x10" is an error.
  // The limits are tested on both sides: 9223372036854775807 fits, one more is out of range.
  // Quotes inside the text are escaped in the message.
  const Case cases[] = {
      {"unset", std::nullopt, 3, ""},
      {"empty", "", 3, ""},
      {"leading zeros", "007", 7, ""},
      {"negative", "-1", -1, ""},
      {"plus sign", "+5", 5, ""},
      {"largest", "9223372036854775807", INT64_MAX, ""},
      {"smallest", "-9223372036854775808", INT64_MIN, ""},
      {"base prefix", "0x10", 42, "ParseInt: parsing \"0x10\": invalid syntax"},
      {"leading blank", " 1", 42, "ParseInt: parsing \" 1\": invalid syntax"},
      {"trailing blank", "1 ", 42, "ParseInt: parsing \"1 \": invalid syntax"},
      {"digit separator", "1_0", 42, "ParseInt: parsing \"1_0\": invalid syntax"},
      {"sign alone", "-", 42, "ParseInt: parsing \"-\": invalid syntax"},
      {"two signs", "--1", 42, "ParseInt: parsing \"--1\": invalid syntax"},
      {"letters are quoted", "a\"b", 42, "ParseInt: parsing \"a\\\"b\": invalid syntax"},
      {"two to the 63", "9223372036854775808", 42,
       "ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"below the smallest", "-9223372036854775809", 42,
       "ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"many digits", "123456789012345678901234567890", 42,
       "ParseInt: parsing \"123456789012345678901234567890\": value out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.env) {
      ::setenv("MQTT_N", c.env->c_str(), 1);
    } else {
      ::unsetenv("MQTT_N");
    }
    std::int64_t v = 42;
    testsupport::CapturedFd err(2);
    const rc::Error e = cli::SetIntDefaultValueFromEnv(&v, "MQTT_N", 3);
    EXPECT_EQ(v, c.want);
    EXPECT_EQ(e.message(), c.error);
    EXPECT_EQ(e.failed(), !c.error.empty());
    // A successful conversion or a fallback must log nothing; a failure logs exactly one line that
    // carries the returned message.
    if (c.error.empty()) {
      EXPECT_EQ(err.Text(), "");
    } else {
      const auto lines = Lines(err.Text());
      ASSERT_EQ(lines.size(), 1u) << err.Text();
      ExpectLogLine(lines[0], "unable to convert string to int: " + c.error);
    }
  }
}

TEST_F(EnvTest, BusValuesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string broker, username, password, client_id;
  };
  const Case cases[] = {
      {"empty environment", {}, "tcp://127.0.0.1:1883", "", "", "velmora-steering"},
      {"empty broker and client id count as unset",
       {{"MQTT_BROKER", ""}, {"MQTT_CLIENT_ID", ""}, {"MQTT_USERNAME", ""}, {"MQTT_PASSWORD", ""}},
       "tcp://127.0.0.1:1883",
       "",
       "",
       "velmora-steering"},
      {"all set",
       {{"MQTT_BROKER", "ssl://b:8883"},
        {"MQTT_CLIENT_ID", "car-1"},
        {"MQTT_USERNAME", "alice"},
        {"MQTT_PASSWORD", "pw"}},
       "ssl://b:8883",
       "alice",
       "pw",
       "car-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp clears once per test, not once per case, so without this the variables of one case
    // would leak into the next.
    ClearMqttEnv();
    Set(c.env);
    flags::FlagSet set("rc-steering", flags::ErrorHandling::kContinueOnError, -1);
    cmd::Options v;
    v.username = v.password = "stale";  // both are filled even when the variable is unset
    // Declaring already writes the defaults into v. Nothing is parsed here, so the checks see only
    // environment or built-in values.
    cmd::DeclareOptions(set, v);
    EXPECT_EQ(v.mqttBroker, c.broker);
    EXPECT_EQ(v.username, c.username);
    EXPECT_EQ(v.password, c.password);
    EXPECT_EQ(v.clientId, c.client_id);
  }
}

TEST_F(EnvTest, CommandLineOverridesTheEnvironment) {
  Set({{"MQTT_BROKER", "tcp://env:1883"},
       {"MQTT_QOS", "1"},
       {"MQTT_RETAIN", ""},
       {"MQTT_TOPIC_STEERING", "env"}});
  flags::FlagSet set("rc-steering", flags::ErrorHandling::kContinueOnError, -1);
  cmd::Options v;
  cmd::DeclareOptions(set, v);
  // Checked before parsing, to show that the environment did take effect and that Parse really
  // replaces something.
  ASSERT_EQ(v.mqttQos, 1);
  ASSERT_TRUE(v.mqttRetain);  // present, even empty
  // A flag that needs a value takes the next argument even if it begins with a dash:
  // "-mqtt-password" becomes the user name, and "arg" goes to the steering topic. One or two
  // dashes both work. Unlike MQTT_QOS, the flag accepts 0x10 and reads it as 16.
  EXPECT_FALSE(set.Parse({"--mqtt-broker=tcp://arg:1", "-mqtt-qos=0x10", "-mqtt-retain=false",
                          "-mqtt-username", "-mqtt-password", "-mqtt-topic-steering", "arg"}));
  EXPECT_EQ(v.mqttBroker, "tcp://arg:1");
  EXPECT_EQ(v.mqttQos, 16);
  EXPECT_FALSE(v.mqttRetain);
  EXPECT_EQ(v.username, "-mqtt-password");
  EXPECT_EQ(v.steeringTopic, "arg");
}

TEST_F(EnvTest, UsageWithEmptyEnvironment) {
  flags::FlagSet set("rc-steering", flags::ErrorHandling::kContinueOnError, -1);
  cmd::Options v;
  cmd::DeclareOptions(set, v);
  // The shared listing holds the flag lines alone; the heading depends on the name given to the
  // set.
  EXPECT_EQ(set.Usage(), "Usage of rc-steering:\n" + e2e::kDefaultListing);
}

TEST_F(EnvTest, UsageWithEveryVariableSet) {
  // Some values are not shown as given: "007" is listed as 7 because the converted number is
  // printed, MQTT_RETAIN=false still yields true because presence alone counts, and the quotes in
  // the topic come out escaped.
  Set({{"MQTT_BROKER", "tcp://broker:1883"},
       {"MQTT_CLIENT_ID", "car-1"},
       {"MQTT_USERNAME", "alice"},
       {"MQTT_PASSWORD", "s3cret"},
       {"MQTT_QOS", "007"},
       {"MQTT_RETAIN", "false"},
       {"MQTT_TOPIC_STEERING", "car/\"steering\""},
       {"MQTT_TOPIC_RC_STEERING", "car/rc"},
       {"MQTT_TOPIC_TF_STEERING", "car/tf"},
       {"MQTT_TOPIC_DRIVE_MODE", "car/mode"}});
  flags::FlagSet set("/usr/local/bin/rc-steering", flags::ErrorHandling::kContinueOnError, -1);
  cmd::Options v;
  cmd::DeclareOptions(set, v);
  EXPECT_EQ(
      set.Usage(),
      "Usage of /usr/local/bin/rc-steering:\n"
      "  -mqtt-broker string\n"
      "    \tBroker Uri, use MQTT_BROKER env if arg not set (default \"tcp://broker:1883\")\n"
      "  -mqtt-client-id string\n"
      "    \tMqtt client id, use MQTT_CLIENT_ID env if args not set (default \"car-1\")\n"
      "  -mqtt-password string\n"
      "    \tBroker Password, MQTT_PASSWORD env if args not set\n"
      "  -mqtt-qos int\n"
      "    \tQos to pusblish message, use MQTT_QOS env if arg not set (default 7)\n"
      "  -mqtt-retain\n"
      "    \tRetain mqtt message, if not set, true if MQTT_RETAIN env variable is set (default true)\n"
      "  -mqtt-topic-drive-mode string\n"
      "    \tMqtt topic that contains DriveMode value, use MQTT_TOPIC_DRIVE_MODE if args not set "
      "(default \"car/mode\")\n"
      "  -mqtt-topic-rc-steering string\n"
      "    \tMqtt topic that contains RC steering value, use MQTT_TOPIC_RC_STEERING if args not set "
      "(default \"car/rc\")\n"
      "  -mqtt-topic-steering string\n"
      "    \tMqtt topic to publish steering result, use MQTT_TOPIC_STEERING if args not set "
      "(default \"car/\\\"steering\\\"\")\n"
      "  -mqtt-topic-tf-steering string\n"
      "    \tMqtt topic that contains tenorflow steering value, use MQTT_TOPIC_TF_STEERING if args not set "
      "(default \"car/tf\")\n"
      "  -mqtt-username string\n"
      "    \tBroker Username, use MQTT_USERNAME env if arg not set (default \"alice\")\n");
  EXPECT_EQ(v.password, "s3cret");  // hidden from the listing, still the default value
}

TEST_F(EnvTest, ProcessWideSetIsNamedAfterArgvZero) {
  char arg0[] = "./some dir/rc-steering";
  char* argv[] = {arg0, nullptr};
  cli::InitCommandLine(1, argv);
  EXPECT_EQ(cli::CommandLine().Name(), "./some dir/rc-steering");
  EXPECT_EQ(cli::CommandLine().Usage(), "Usage of ./some dir/rc-steering:\n");
  // With a count of 0 the name is empty although argv[0] is still there, and it replaces the one
  // from the first call.
  cli::InitCommandLine(0, argv);
  EXPECT_EQ(cli::CommandLine().Name(), "");
}

// The process-wide set is in exit-on-error mode on standard error: checked in a child.
TEST_F(EnvTest, InitMqttFlagsDeclaresOnTheProcessWideSet) {
  cli_test::Child child([](int) {
    char arg0[] = "prog";
    char* argv[] = {arg0, nullptr};
    cli::InitCommandLine(1, argv);
    cmd::Options v;
    // The flags write through these pointers, so v has to live until parsing is over. "id" is the
    // client id default, looked for in the listing below.
    cli::InitMqttFlags("id", &v.mqttBroker, &v.username, &v.password, &v.clientId, &v.mqttQos, &v.mqttRetain);
    cli::CommandLine().Parse({"-mqtt-qos=x"});
  });
  const cli_test::ChildResult r = child.Finish();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 2);
  // Only the text before the first flag line, which starts with two blanks and a dash, is compared
  // here.
  EXPECT_EQ(r.err.substr(0, r.err.find("  -")),
            "invalid value \"x\" for flag -mqtt-qos: parse error\nUsage of prog:\n");
  EXPECT_NE(r.err.find("(default \"id\")"), std::string::npos);
}

// A malformed MQTT_QOS ends start-up before the command line is looked at, so no argument avoids it.
TEST_F(EnvTest, MalformedQosPanicsWhateverTheArguments) {
  struct Case {
    const char* qos;
    const char* reason;
  };
  const Case cases[] = {
      {"0x10", "invalid syntax"},
      {" 1", "invalid syntax"},
      {"1_0", "invalid syntax"},
      {"99999999999999999999", "value out of range"},
  };
  // Were parsing reached, -h would ask for the usage and -mqtt-qos=1 would supply a valid number;
  // the outcome must be the same as with no arguments.
  const std::vector<std::vector<std::string>> argument_lists = {{}, {"-h"}, {"-mqtt-qos=1"}};
  for (const Case& c : cases) {
    for (const auto& args : argument_lists) {
      SCOPED_TRACE(std::string(c.qos) + " with " + std::to_string(args.size()) + " argument(s)");
      ::setenv("MQTT_QOS", c.qos, 1);
      cli_test::Child child([&](int) {
        flags::FlagSet set("rc-steering", flags::ErrorHandling::kExitOnError, 2);
        cmd::Options v;
        cmd::DeclareOptions(set, v);
        set.Parse(args);
      });
      const cli_test::ChildResult r = child.Finish();
      EXPECT_TRUE(r.exited);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      // The same conversion text is expected three times: in the conversion's log line, in a
      // second log line with another prefix, and in the panic line, which has no time stamp.
      const std::string conversion = "ParseInt: parsing \"" + std::string(c.qos) + "\": " + c.reason;
      const auto lines = Lines(r.err);
      ASSERT_GE(lines.size(), 3u) << r.err;  // anything after the panic line is a trace
      ExpectLogLine(lines[0], "unable to convert string to int: " + conversion);
      ExpectLogLine(lines[1], "invalid int value: " + conversion);
      EXPECT_EQ(lines[2], "panic: invalid int value: " + conversion);
    }
  }
}

}  // namespace
