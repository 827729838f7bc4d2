// cmd/rc-steering/options.hpp: the ten options of the rc-steering command, declared in one place for
// the command's start-up and for the tests of its listing and defaults. Main thread, at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "flags/flag_set.hpp"

namespace cmd {

// The command's configuration; each value holds its default once declared and the command line's
// value once the set has parsed.
struct Options {
  std::string mqttBroker, username, password, clientId;
  std::int64_t mqttQos = 0;
  bool mqttRetain = false;
  std::string steeringTopic, rcSteeringTopic, tfSteeringTopic, driveModeTopic;
};

// Reads the defaults of the QoS (a malformed MQTT_QOS ends the process here, status 2) and of the
// retain option (MQTT_RETAIN's presence, whatever its value), declares the six bus options with the
// client identifier "velmora-steering", then the four topic options, each reading its variable just
// before it is declared (unset and empty both give no topic).
void DeclareOptions(flags::FlagSet& set, Options& options);

}  // namespace cmd
