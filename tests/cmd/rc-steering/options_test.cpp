// The rc-steering binary before any broker is involved: the run without arguments, help, rejected
// arguments, the order of start-up (MQTT_QOS is read first) and a refused connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "tests/cmd/rc-steering/harness.hpp"

namespace e2e {
namespace {

using testsupport::SpawnOptions;

// `listing` with `suffix` put at the end of the entry whose help text ends with `help_end`.
std::string WithSuffix(std::string listing, const std::string& help_end, const std::string& suffix) {
  // An entry without a default has its help text directly before the newline, so this form is
  // tried first. An entry that already shows a default is found by the second search.
  std::size_t at = listing.find(help_end + "\n");
  if (at == std::string::npos) at = listing.find(help_end + " (default");
  // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void.
  EXPECT_NE(at, std::string::npos) << help_end;
  at += help_end.size();
  // Everything from the help text to the end of the line is replaced, so an old default gives way
  // instead of being followed by a second one. For the QoS entry, which has none, eol equals at
  // and the suffix is simply inserted.
  std::size_t eol = listing.find('\n', at);
  listing.replace(at, eol - at, suffix);
  return listing;
}

TEST(NoArgument, PrintsTheOptionsWithoutHeadingAndExits1WithoutConnecting) {
  // Shared by all cases. The kernel completes a loopback connection into the listen queue without
  // an accept, so an attempt by a child can still be seen after that child has ended.
  Listener broker;
  // The port stays 0 if any socket call in the constructor failed, and the URIs built below would
  // then point nowhere.
  ASSERT_GT(broker.port(), 0);
  const std::vector<std::string> all_ten = {
      "MQTT_BROKER=" + broker.uri(),
      "MQTT_USERNAME=env-user",
      "MQTT_PASSWORD=env-secret",
      "MQTT_CLIENT_ID=env-client",
      "MQTT_QOS=2",
      "MQTT_RETAIN=false",
      "MQTT_TOPIC_STEERING=env/out",
      "MQTT_TOPIC_RC_STEERING=env/rc",
      "MQTT_TOPIC_TF_STEERING=env/tf",
      "MQTT_TOPIC_DRIVE_MODE=env/mode",
  };
  std::string from_env = kDefaultListing;
  from_env =
      WithSuffix(from_env, "use MQTT_BROKER env if arg not set", " (default \"" + broker.uri() + "\")");
  from_env = WithSuffix(from_env, "use MQTT_CLIENT_ID env if args not set", " (default \"env-client\")");
  // Numbers and booleans are listed bare, strings in quotes.
  from_env = WithSuffix(from_env, "use MQTT_QOS env if arg not set", " (default 2)");
  // The variable holds "false" and the listing still says true: being set is what counts, not the
  // value.
  from_env = WithSuffix(from_env, "true if MQTT_RETAIN env variable is set", " (default true)");
  from_env = WithSuffix(from_env, "use MQTT_TOPIC_DRIVE_MODE if args not set", " (default \"env/mode\")");
  from_env = WithSuffix(from_env, "use MQTT_TOPIC_RC_STEERING if args not set", " (default \"env/rc\")");
  from_env = WithSuffix(from_env, "use MQTT_TOPIC_STEERING if args not set", " (default \"env/out\")");
  from_env = WithSuffix(from_env, "use MQTT_TOPIC_TF_STEERING if args not set", " (default \"env/tf\")");
  // MQTT_PASSWORD is set as well but gets no suffix: the comparison with the whole of stderr fails
  // if the listing shows its value.
  from_env = WithSuffix(from_env, "use MQTT_USERNAME env if arg not set", " (default \"env-user\")");

  // Here argv is the complete vector, program name included, unlike the args of the cases in the
  // later tests, which hold only what follows the name.
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string want;
  } cases[] = {
      {"program name alone",
       {kBinary},
       CleanEnv({"MQTT_BROKER=" + broker.uri()}),
       WithSuffix(kDefaultListing, "use MQTT_BROKER env if arg not set",
                  " (default \"" + broker.uri() + "\")")},
      {"every variable set", {kBinary}, CleanEnv(all_ten), from_env},
      // Not even the program name: posix_spawn with argv = {NULL}.
      {"empty argument vector",
       {},
       CleanEnv({"MQTT_BROKER=" + broker.uri()}),
       WithSuffix(kDefaultListing, "use MQTT_BROKER env if arg not set",
                  " (default \"" + broker.uri() + "\")")},
      // Variables set to the empty text are the same as unset ones.
      {"topic variables empty",
       {kBinary},
       CleanEnv({"MQTT_TOPIC_STEERING=", "MQTT_TOPIC_RC_STEERING=", "MQTT_TOPIC_TF_STEERING=",
                 "MQTT_TOPIC_DRIVE_MODE=", "MQTT_BROKER="}),
       kDefaultListing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SpawnOptions passes the vector as it stands, which is what lets a case run with no program
    // name at all.
    ChildProcess child(SpawnOptions{kBinary, c.argv, c.env});
    ASSERT_TRUE(child.ok()) << child.spawn_error();
    auto status = child.Wait(kDeadline);
    // The status is dereferenced below, so a child that outlives the deadline has to end the test
    // here, and the remaining cases do not run.
    ASSERT_TRUE(status.has_value()) << "still running; stderr:\n" << child.Stderr();
    EXPECT_EQ(*status, Exited(1)) << status->describe();
    // Equality with the bare listing also rules out a "Usage of" heading and any log line.
    EXPECT_EQ(child.Stderr(), c.want);
    EXPECT_EQ(child.Stdout(), "");
    // Asked only once the child has exited, so no later attempt can slip past the check.
    EXPECT_FALSE(broker.Connected()) << "a run without arguments must not connect";
  }
}

TEST(CommandLine, HelpListsEveryOptionAndExits0) {
  for (const char* arg : {"-h", "--help", "-help=1"}) {
    SCOPED_TRACE(arg);
    ChildProcess child(kBinary, {arg}, CleanEnv());
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Exited(0)) << status->describe();
    // Unlike the run without arguments, help puts the heading with the program's path above the
    // listing.
    EXPECT_EQ(child.Stderr(), "Usage of " + kBinary + ":\n" + kDefaultListing);
  }
}

TEST(CommandLine, RejectedArgumentShowsTheReasonAndTheUsageAndExits2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch\n"},
      // The topic options are string options: they need a value.
      {{"-mqtt-topic-drive-mode"}, "flag needs an argument: -mqtt-topic-drive-mode\n"},
      {{"-mqtt-topic-steering", "out", "-mqtt-qos=abc"},
       "invalid value \"abc\" for flag -mqtt-qos: parse error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ChildProcess child(kBinary, c.args, CleanEnv());
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Exited(2)) << status->describe();
    // The listing keeps the defaults even after options were accepted: in the last case "out" is
    // already taken for -mqtt-topic-steering when -mqtt-qos=abc fails, yet that entry still shows
    // no default.
    EXPECT_EQ(child.Stderr(), c.message + "Usage of " + kBinary + ":\n" + kDefaultListing);
  }
}

TEST(CommandLine, MalformedQosInTheEnvironmentEndsStartUpBeforeTheArgumentsAreRead) {
  // Help would exit 0, a missing argument 2 with a usage listing: neither may happen.
  for (const char* arg : {"-h", "-mqtt-broker"}) {
    SCOPED_TRACE(arg);
    // Hexadecimal is not accepted for the QoS, so 0x10 counts as malformed rather than as 16.
    ChildProcess child(kBinary, {arg}, CleanEnv({"MQTT_QOS=0x10"}));
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Exited(2)) << status->describe();
    const std::string err = child.Stderr();
    EXPECT_THAT(err, testing::HasSubstr("unable to convert string to int: "));
    EXPECT_THAT(err, testing::HasSubstr("invalid int value: "));
    EXPECT_THAT(err, testing::HasSubstr("\"0x10\": invalid syntax"));
    EXPECT_THAT(err, testing::HasSubstr("panic: "));
    // Status 2 alone does not tell this end from a rejected argument, which exits with 2 as well;
    // the absent usage heading does.
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("Usage of")));
  }
}

TEST(Connect, RefusedConnectionIsFatalWithTheDoubledPrefixAndExits1) {
  // Binding and then closing yields a port number that was free a moment ago, so the connection is
  // refused at once instead of waiting for a time-out.
  Listener closed;
  const std::string uri = closed.uri();
  closed.Close();  // nothing listens there any more
  const Topics t = MakeTopics("e2e");
  const std::vector<std::string> with_topics = ServiceArgs(uri, t);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"broker option", with_topics, CleanEnv()},
      // A lone word ends parsing but still counts as an argument: start-up goes on.
      {"lone word with the broker from the environment",
       {"extra", "-mqtt-broker=bogus://ignored"},
       CleanEnv({"MQTT_BROKER=" + uri})},
  };
  // regex_match must cover all of stderr and the dot does not match a newline, so exactly one log
  // line is allowed: time stamp, the prefix twice, then a reason that is not empty.
  const std::regex line(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d unable to connect to mqtt bus: unable to connect to mqtt bus: \S.*\n)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildProcess child(kBinary, c.args, c.env);
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Exited(1)) << status->describe();
    const std::string err = child.Stderr();
    EXPECT_TRUE(std::regex_match(err, line)) << err;
    // The pattern's tail would also accept a third prefix as part of the reason; the count
    // excludes that.
    EXPECT_EQ(CountOf(err, "unable to connect to mqtt bus: "), 2u) << err;
    // If the option after "extra" were parsed, its bogus scheme would replace the broker from the
    // environment; this text is taken as the sign of that.
    EXPECT_THAT(err, testing::Not(testing::HasSubstr("unknown protocol"))) << "read past the lone word";
  }
}

}  // namespace
}  // namespace e2e
