// cli/env.hpp: option defaults from environment variables, and the six bus options of a service.
// Everything here runs on the main thread at start-up.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "flags/flag_set.hpp"

namespace cli {

// The variable `key`, or the empty text when it is unset (set and empty gives the empty text too).
std::string EnvOrEmpty(const std::string& key);

// `*value` receives the variable `key` when it is set and not empty, else `defaultValue`.
void SetDefaultValueFromEnv(std::string* value, const std::string& key, const std::string& defaultValue);

// `*value` receives `defaultValue` when `key` is unset or empty, else the variable read as a strict
// decimal 64-bit integer. On a malformed value: logs "unable to convert string to int: %v", leaves
// `*value` unchanged and returns the conversion error.
rc::Error SetIntDefaultValueFromEnv(std::int64_t* value, const std::string& key, std::int64_t defaultValue);

// The integer default from `key` (0 start, then SetIntDefaultValueFromEnv). A malformed value ends the
// process: "invalid int value: %v" through the plain logger's panic form, status 2.
std::int64_t InitIntFlag(const std::string& key, std::int64_t defValue);

// Declares mqtt-broker, mqtt-username, mqtt-password, mqtt-client-id, mqtt-qos and mqtt-retain on
// `flagSet`, filling the four string holders from the environment first (mqttQos and mqttRetain hold
// their defaults already).
void InitMqttFlagSet(flags::FlagSet& flagSet, const std::string& defaultClientId, std::string* mqttBroker,
                     std::string* username, std::string* password, std::string* clientId,
                     std::int64_t* mqttQos, bool* mqttRetain);

// InitMqttFlagSet on the process-wide option set.
void InitMqttFlags(const std::string& defaultClientId, std::string* mqttBroker, std::string* username,
                   std::string* password, std::string* clientId, std::int64_t* mqttQos, bool* mqttRetain);

// The process-wide option set, in exit-on-error mode, on standard error. InitCommandLine names it after
// argv[0] exactly as received (empty when argc is 0); call it first thing in main. Calling it again
// replaces the set (references to the old one dangle). CommandLine before InitCommandLine gives a set
// with an empty name.
void InitCommandLine(int argc, char** argv);
flags::FlagSet& CommandLine();

}  // namespace cli
