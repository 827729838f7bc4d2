#include "cmd/rc-steering/options.hpp"

#include <cstdlib>

#include "cli/env.hpp"

namespace cmd {

void DeclareOptions(flags::FlagSet& set, Options& o) {
  o.mqttQos = cli::InitIntFlag("MQTT_QOS", 0);
  o.mqttRetain = std::getenv("MQTT_RETAIN") != nullptr;  // presence alone counts, "" and "false" too
  // The default client id and the help texts are part of the output: keep each exactly as it is,
  // typos included ("tenorflow").
  cli::InitMqttFlagSet(set, "velmora-steering", &o.mqttBroker, &o.username, &o.password, &o.clientId,
                       &o.mqttQos, &o.mqttRetain);

  o.steeringTopic = cli::EnvOrEmpty("MQTT_TOPIC_STEERING");
  set.StringVar(&o.steeringTopic, "mqtt-topic-steering",
                "Mqtt topic to publish steering result, use MQTT_TOPIC_STEERING if args not set");
  o.rcSteeringTopic = cli::EnvOrEmpty("MQTT_TOPIC_RC_STEERING");
  set.StringVar(&o.rcSteeringTopic, "mqtt-topic-rc-steering",
                "Mqtt topic that contains RC steering value, use MQTT_TOPIC_RC_STEERING if args not set");
  o.tfSteeringTopic = cli::EnvOrEmpty("MQTT_TOPIC_TF_STEERING");
  set.StringVar(
      &o.tfSteeringTopic, "mqtt-topic-tf-steering",
      "Mqtt topic that contains tenorflow steering value, use MQTT_TOPIC_TF_STEERING if args not set");
  o.driveModeTopic = cli::EnvOrEmpty("MQTT_TOPIC_DRIVE_MODE");
  set.StringVar(&o.driveModeTopic, "mqtt-topic-drive-mode",
                "Mqtt topic that contains DriveMode value, use MQTT_TOPIC_DRIVE_MODE if args not set");
}

}  // namespace cmd
