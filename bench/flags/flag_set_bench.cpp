// Start-up cost of the option parser: declaring the ten options of the steering command, parsing a
// full command line, and building the usage listing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flags/flag_set.hpp"

namespace {

// Targets of the options. The flag set is given pointers to these fields, so a Values must stay in
// place until parsing is done.
struct Values {
  std::string broker = "tcp://127.0.0.1:1883", username, password, client_id = "velmora-steering";
  std::int64_t qos = 0;
  bool retain = false;
  std::string topics[4];
};

// Shared by both benchmarks so that they work on the same ten options: six declared one by one and
// four topics in the loop.
void Declare(flags::FlagSet& set, Values& v) {
  set.StringVar(&v.broker, "mqtt-broker", "Broker Uri, use MQTT_BROKER env if arg not set");
  set.StringVar(&v.username, "mqtt-username", "Broker Username, use MQTT_USERNAME env if arg not set");
  set.SecretStringVar(&v.password, "mqtt-password", "Broker Password, MQTT_PASSWORD env if args not set");
  set.StringVar(&v.client_id, "mqtt-client-id", "Mqtt client id, use MQTT_CLIENT_ID env if args not set");
  set.Int64Var(&v.qos, "mqtt-qos", "Qos to pusblish message, use MQTT_QOS env if arg not set");
  set.BoolVar(&v.retain, "mqtt-retain",
              "Retain mqtt message, if not set, true if MQTT_RETAIN env variable is set");
  const char* names[] = {"mqtt-topic-steering", "mqtt-topic-rc-steering", "mqtt-topic-tf-steering",
                         "mqtt-topic-drive-mode"};
  for (int i = 0; i < 4; ++i) set.StringVar(&v.topics[i], names[i], "a topic");
}

void BM_DeclareAndParse(benchmark::State& state) {
  // Built once, outside the timing. It mixes the accepted forms: one or two dashes, a value after
  // "=" or as the next argument, and a boolean with no value. Password and client id are left out,
  // so they are declared but not given.
  const std::vector<std::string> args = {"-mqtt-broker=tcp://broker:1883",
                                         "--mqtt-username",
                                         "alice",
                                         "-mqtt-qos=0x1_0",
                                         "-mqtt-retain",
                                         "-mqtt-topic-steering=car/steering",
                                         "-mqtt-topic-rc-steering",
                                         "car/rc",
                                         "-mqtt-topic-tf-steering=car/tf",
                                         "-mqtt-topic-drive-mode=car/mode"};
  for (auto _ : state) {
    // A new set and new values in every round put the declarations inside the timing and let no
    // parse see the results of the one before.
    flags::FlagSet set("rc-steering", flags::ErrorHandling::kContinueOnError, -1);
    Values v;
    Declare(set, v);
    benchmark::DoNotOptimize(set.Parse(args));
    // Reading a parsed field as well as the returned result keeps the stores into `v` from being
    // optimized away.
    benchmark::DoNotOptimize(v.qos);
  }
}
BENCHMARK(BM_DeclareAndParse);

// Declares the options once before the loop, so only building the listing is timed.
void BM_Usage(benchmark::State& state) {
  flags::FlagSet set("rc-steering", flags::ErrorHandling::kContinueOnError, -1);
  Values v;
  Declare(set, v);
  for (auto _ : state) benchmark::DoNotOptimize(set.Usage());
}
BENCHMARK(BM_Usage);

}  // namespace

BENCHMARK_MAIN();
