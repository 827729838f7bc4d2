// tests/cmd/rc-steering/listing.hpp: the option listing of the rc-steering command in an empty
// environment, as the tests of the binary and of the option declarations expect it.
#pragma once

#include <string>

namespace e2e {

// The option listing of an empty environment, entries in byte order of the names.
inline const std::string kDefaultListing =
    "  -mqtt-broker string\n"
    "    \tBroker Uri, use MQTT_BROKER env if arg not set (default \"tcp://127.0.0.1:1883\")\n"
    "  -mqtt-client-id string\n"
    "    \tMqtt client id, use MQTT_CLIENT_ID env if args not set (default \"velmora-steering\")\n"
    "  -mqtt-password string\n"
    "    \tBroker Password, MQTT_PASSWORD env if args not set\n"
    "  -mqtt-qos int\n"
    "    \tQos to pusblish message, use MQTT_QOS env if arg not set\n"
    "  -mqtt-retain\n"
    "    \tRetain mqtt message, if not set, true if MQTT_RETAIN env variable is set\n"
    "  -mqtt-topic-drive-mode string\n"
    "    \tMqtt topic that contains DriveMode value, use MQTT_TOPIC_DRIVE_MODE if args not set\n"
    "  -mqtt-topic-rc-steering string\n"
    "    \tMqtt topic that contains RC steering value, use MQTT_TOPIC_RC_STEERING if args not set\n"
    "  -mqtt-topic-steering string\n"
    "    \tMqtt topic to publish steering result, use MQTT_TOPIC_STEERING if args not set\n"
    "  -mqtt-topic-tf-steering string\n"
    "    \tMqtt topic that contains tenorflow steering value, use MQTT_TOPIC_TF_STEERING if args not set\n"
    "  -mqtt-username string\n"
    "    \tBroker Username, use MQTT_USERNAME env if arg not set\n";

}  // namespace e2e
