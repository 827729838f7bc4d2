// cmd/rc-steering/main.cpp: the steering service's top level. Reads the configuration from the
// environment and the command line, opens the bus session, runs the arbiter until a termination signal
// stops it, and is the only place where an error ends the process.
#include <malloc.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "cli/connect.hpp"
#include "cli/env.hpp"
#include "cli/exit.hpp"
#include "logging/plain_logger.hpp"
#include "part/steering_part.hpp"

namespace {

// The topic options take the variable's value as it is: unset and empty both give no topic.
std::string EnvValue(const char* key) {
  const char* value = std::getenv(key);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  // A log reader that went away (a closed pipe on standard output or error) must cost the lines, not
  // the process: with SIGPIPE ignored those writes fail with EPIPE and the loggers drop the line.
  std::signal(SIGPIPE, SIG_IGN);
  // One malloc arena for every thread: after start-up nothing on the message path allocates, so the
  // arenas of the client's and the watcher's threads would only hold pages they hardly use.
  mallopt(M_ARENA_MAX, 1);
  cli::InitCommandLine(argc, argv);
  flags::FlagSet& flags = cli::CommandLine();

  std::int64_t mqttQos = cli::InitIntFlag("MQTT_QOS", 0);   // a malformed value ends the process here
  bool mqttRetain = std::getenv("MQTT_RETAIN") != nullptr;  // presence alone counts, "" and "false" too
  std::string mqttBroker, username, password, clientId;
  cli::InitMqttFlags("velmora-steering", &mqttBroker, &username, &password, &clientId, &mqttQos, &mqttRetain);

  std::string steeringTopic = EnvValue("MQTT_TOPIC_STEERING");
  flags.StringVar(&steeringTopic, "mqtt-topic-steering",
                  "Mqtt topic to publish steering result, use MQTT_TOPIC_STEERING if args not set");
  std::string rcSteeringTopic = EnvValue("MQTT_TOPIC_RC_STEERING");
  flags.StringVar(&rcSteeringTopic, "mqtt-topic-rc-steering",
                  "Mqtt topic that contains RC steering value, use MQTT_TOPIC_RC_STEERING if args not set");
  std::string tfSteeringTopic = EnvValue("MQTT_TOPIC_TF_STEERING");
  flags.StringVar(
      &tfSteeringTopic, "mqtt-topic-tf-steering",
      "Mqtt topic that contains tenorflow steering value, use MQTT_TOPIC_TF_STEERING if args not set");
  std::string driveModeTopic = EnvValue("MQTT_TOPIC_DRIVE_MODE");
  flags.StringVar(&driveModeTopic, "mqtt-topic-drive-mode",
                  "Mqtt topic that contains DriveMode value, use MQTT_TOPIC_DRIVE_MODE if args not set");

  // Rejected arguments and help end the process inside Parse, so only success comes back.
  flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));

  // Even a complete configuration from the environment needs one argument: without any, show the
  // options (no heading) and refuse to start.
  if (argc <= 1) {
    flags.PrintDefaults();
    return 1;
  }

  cli::Connection connection = cli::Connect(mqttBroker, username, password, clientId);
  if (connection.error) {
    // The error carries the same prefix already; the line shows it twice.
    logging::plain().fatal("unable to connect to mqtt bus: " + connection.error.message());
  }
  mqtt::Client& client = *connection.client;

  std::unique_ptr<part::SteeringPart> steering =
      part::NewPart(client, steeringTopic, driveModeTopic, rcSteeringTopic, tfSteeringTopic);
  // Until here SIGINT and SIGTERM keep their default action; from now on the watcher stops the part.
  cli::HandleExit(*steering);

  if (rc::Error error = steering->Start()) {
    // No clean-up: the subscriptions made so far end with the process.
    logging::plain().fatal("unable to start service: " + error.message());
  }

  // Start returned because the watcher's Stop released it. This Stop only waits for that one to
  // finish, and the disconnect finds the session closed already.
  steering->Stop();
  client.disconnect(std::chrono::milliseconds(50));
  return 0;
}
