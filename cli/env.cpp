#include "cli/env.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/parse_int.hpp"
#include "base/quote.hpp"
#include "logging/plain_logger.hpp"

namespace cli {

namespace {

// The value of `key`, or nullopt when it is unset or empty (both count as "not given").
std::optional<std::string> NonEmptyEnv(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Strict decimal. The error text names the conversion and quotes the input so that a log line shows
// exactly what the environment held. The texts ("ParseInt: parsing ", "invalid syntax", "value out of
// range") are part of the output: keep them exactly as they are.
rc::Error ParseDecimalInt64(std::string_view text, std::int64_t* out) {
  const rc::ParseIntError result = rc::ParseInt64(text, rc::IntSyntax::kDecimal, out);
  if (result == rc::ParseIntError::kNone) return rc::Error();
  std::string message = "ParseInt: parsing ";
  rc::AppendQuoted(message, text);
  message += result == rc::ParseIntError::kSyntax ? ": invalid syntax" : ": value out of range";
  return rc::Error(std::move(message));
}

}  // namespace

std::string EnvOrEmpty(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

void SetDefaultValueFromEnv(std::string* value, const std::string& key, const std::string& defaultValue) {
  *value = NonEmptyEnv(key).value_or(defaultValue);
}

rc::Error SetIntDefaultValueFromEnv(std::int64_t* value, const std::string& key, std::int64_t defaultValue) {
  const auto text = NonEmptyEnv(key);
  if (!text) {
    *value = defaultValue;
    return rc::Error();
  }
  std::int64_t parsed = 0;
  if (rc::Error err = ParseDecimalInt64(*text, &parsed)) {
    logging::plain().print("unable to convert string to int: " + err.message(),  // output text: keep it
                           logging::Priority::kError);
    return err;
  }
  *value = parsed;
  return rc::Error();
}

std::int64_t InitIntFlag(const std::string& key, std::int64_t defValue) {
  std::int64_t value = 0;
  if (rc::Error err = SetIntDefaultValueFromEnv(&value, key, defValue)) {
    logging::plain().panic("invalid int value: " + err.message());  // output text: keep it
  }
  return value;
}

void InitMqttFlagSet(flags::FlagSet& flagSet, const std::string& defaultClientId, std::string* mqttBroker,
                     std::string* username, std::string* password, std::string* clientId,
                     std::int64_t* mqttQos, bool* mqttRetain) {
  // The default broker and the help texts are part of the output (the usage listing): keep each exactly as
  // it is, typos included ("pusblish").
  SetDefaultValueFromEnv(clientId, "MQTT_CLIENT_ID", defaultClientId);
  SetDefaultValueFromEnv(mqttBroker, "MQTT_BROKER", "tcp://127.0.0.1:1883");
  flagSet.StringVar(mqttBroker, "mqtt-broker", "Broker Uri, use MQTT_BROKER env if arg not set");
  *username = EnvOrEmpty("MQTT_USERNAME");
  flagSet.StringVar(username, "mqtt-username", "Broker Username, use MQTT_USERNAME env if arg not set");
  *password = EnvOrEmpty("MQTT_PASSWORD");
  // The listing must never reveal a password taken from the environment.
  flagSet.SecretStringVar(password, "mqtt-password", "Broker Password, MQTT_PASSWORD env if args not set");
  flagSet.StringVar(clientId, "mqtt-client-id", "Mqtt client id, use MQTT_CLIENT_ID env if args not set");
  flagSet.Int64Var(mqttQos, "mqtt-qos", "Qos to pusblish message, use MQTT_QOS env if arg not set");
  flagSet.BoolVar(mqttRetain, "mqtt-retain",
                  "Retain mqtt message, if not set, true if MQTT_RETAIN env variable is set");
}

namespace {

// The process-wide option set: the one piece of global state this layer keeps.
std::optional<flags::FlagSet>& CommandLineStorage() {
  static std::optional<flags::FlagSet> set;
  return set;
}

}  // namespace

void InitMqttFlags(const std::string& defaultClientId, std::string* mqttBroker, std::string* username,
                   std::string* password, std::string* clientId, std::int64_t* mqttQos, bool* mqttRetain) {
  InitMqttFlagSet(CommandLine(), defaultClientId, mqttBroker, username, password, clientId, mqttQos,
                  mqttRetain);
}

void InitCommandLine(int argc, char** argv) {
  std::string name = (argc > 0 && argv != nullptr && argv[0] != nullptr) ? argv[0] : "";
  CommandLineStorage().emplace(std::move(name), flags::ErrorHandling::kExitOnError, 2);
}

flags::FlagSet& CommandLine() {
  auto& set = CommandLineStorage();
  if (!set) set.emplace("", flags::ErrorHandling::kExitOnError, 2);
  return *set;
}

}  // namespace cli
