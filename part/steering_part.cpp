#include "part/steering_part.hpp"

#include <utility>

#include "base/quote.hpp"
#include "events/events.hpp"
#include "logging/levelled_logger.hpp"
#include "mqtt/codec/packet.hpp"
#include "mqtt/codec/topic.hpp"
#include "service/bus.hpp"

namespace part {

namespace {

// The received message as the debug lines show it. Built only when debug lines are written.
std::string Describe(const mqtt::Message& m) {
  std::string out = "topic=";
  rc::AppendQuoted(out, m.topic);
  out += " qos=" + std::to_string(m.qos);
  out += m.retained ? " retained=true" : " retained=false";
  out += m.duplicate ? " duplicate=true" : " duplicate=false";
  out += " payload=";
  rc::AppendQuoted(out, m.payload);
  return out;
}

// Why `topic` cannot be published, or empty when it can.
std::string TopicNameFault(std::string_view topic) {
  if (topic.empty()) return "empty";
  if (topic.find_first_of("+#") != std::string_view::npos) return "wildcards cannot be published";
  if (topic.size() > mqtt::packet::kMaxStringLength) return "longer than 65535 bytes";
  while (!topic.empty()) {
    char32_t r;
    const int n = rc::DecodeUtf8(topic, &r);
    if (n == 0) return "not valid UTF-8";
    // The broker refuses a topic name with any of these as a malformed packet.
    const bool control = r < 0x20 || (r >= 0x7F && r <= 0x9F);
    const bool non_character = (r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE;
    if (control || non_character) return "control characters and non-characters cannot be published";
    topic.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

rc::Error CheckOutputTopic(std::string_view topic, std::initializer_list<std::string_view> inputFilters) {
  std::string reason = TopicNameFault(topic);
  if (reason.empty()) {
    for (std::string_view filter : inputFilters) {
      if (mqtt::validate_filter(filter)) continue;
      // A shared subscription receives what the filter inside it matches.
      if (mqtt::topic_matches(mqtt::local_filter(filter), topic)) {
        reason = "the input filter " + rc::Quote(filter) + " matches it";
        break;
      }
    }
  }
  if (reason.empty()) return {};
  return rc::Error("invalid output topic " + rc::Quote(topic) + ": " + reason);
}

std::function<rc::Error(SteeringPart& part)> registerCallbacks = DefaultRegisterCallbacks;
std::function<mqtt::Token(mqtt::Client& client, const std::string& topic, std::string_view payload)> publish =
    DefaultPublish;

rc::Error DefaultRegisterCallbacks(SteeringPart& part) {
  if (rc::Error err = service::RegisterCallback(
          part.client(), part.driveModeTopic(),
          [&part](mqtt::Client& c, const mqtt::Message& m) { part.onDriveMode(c, m); })) {
    return err;
  }
  if (rc::Error err = service::RegisterCallback(
          part.client(), part.rcSteeringTopic(),
          [&part](mqtt::Client& c, const mqtt::Message& m) { part.onRCSteering(c, m); })) {
    return err;
  }
  return service::RegisterCallback(
      part.client(), part.tfSteeringTopic(),
      [&part](mqtt::Client& c, const mqtt::Message& m) { part.onTFSteering(c, m); });
}

mqtt::Token DefaultPublish(mqtt::Client& client, const std::string& topic, std::string_view payload) {
  return client.publish(topic, 0, false, payload);
}

SteeringPart::SteeringPart(mqtt::Client& client, std::string steeringTopic, std::string driveModeTopic,
                           std::string rcSteeringTopic, std::string tfSteeringTopic)
    : client_(client),
      steeringTopic_(std::move(steeringTopic)),
      driveModeTopic_(std::move(driveModeTopic)),
      rcSteeringTopic_(std::move(rcSteeringTopic)),
      tfSteeringTopic_(std::move(tfSteeringTopic)) {}

rc::Error SteeringPart::Start() {
  // Before any subscription: such an output topic makes the service useless or feeds it itself.
  if (rc::Error err =
          CheckOutputTopic(steeringTopic_, {driveModeTopic_, rcSteeringTopic_, tfSteeringTopic_})) {
    return err;
  }
  if (rc::Error err = registerCallbacks(*this)) {
    // A Stop during the registration disconnects the session, which fails the subscriptions still
    // to come; that is the stop taking effect, not a failure to start.
    if (cancel_.fired()) return {};
    // Part of the output: keep it exactly as it is, "rgeister" included.
    logging::levelled().info("unable to rgeister callbacks: " + err.message());
    return err;
  }
  cancel_.create();
  if (observer_.ready) observer_.ready();
  cancel_.wait();
  return {};
}

void SteeringPart::Stop() { Stop(nullptr); }

void SteeringPart::Stop(std::function<void()> network_done) {
  // call_once makes a concurrent caller wait until the first call has finished.
  std::call_once(stopOnce_, [&] {
    cancel_.fire();
    service::StopService("steering", client_, {driveModeTopic_, rcSteeringTopic_, tfSteeringTopic_},
                         std::move(network_done));
  });
}

std::int32_t SteeringPart::driveMode() const {
  std::shared_lock lock(muDriveMode_);
  return driveMode_;
}

void SteeringPart::onDriveMode(mqtt::Client&, const mqtt::Message& message) {
  velmora::events::DriveModeMessage decoded;
  if (rc::Error err = events::Unmarshal(message.payload, &decoded)) {
    // Part of the output: keep it exactly as it is.
    logging::levelled().error("unable to unmarshal protobuf " + events::TypeName(decoded) +
                              " message: " + err.message());
    return;
  }
  const auto mode = static_cast<std::int32_t>(decoded.drive_mode());
  std::unique_lock lock(muDriveMode_);
  const bool changed = driveMode_ != mode;
  driveMode_ = mode;
  lock.unlock();
  if (changed && observer_.mode_changed) observer_.mode_changed(mode);
}

// The debug line heads and the service name "steering" are part of the output: keep them as they are.
void SteeringPart::onRCSteering(mqtt::Client&, const mqtt::Message& message) {
  forward(message, kDriveModeUser, "receive steering message from radio command: ");
}

void SteeringPart::onTFSteering(mqtt::Client&, const mqtt::Message& message) {
  forward(message, kDriveModePilot, "receive steering message from tensorflow: ");
}

void SteeringPart::forward(const mqtt::Message& message, std::int32_t selecting_mode,
                           std::string_view debug_prefix) {
  // Held until publish has returned: a mode change waits for messages being handed to the client.
  std::shared_lock lock(muDriveMode_);
  logging::LevelledLogger& log = logging::levelled();
  if (log.enabled(logging::Level::kDebug)) {
    std::string line(debug_prefix);
    line += Describe(message);
    log.debug(line);
  }
  if (driveMode_ == selecting_mode) {
    publish(client_, steeringTopic_, message.payload);  // the token is dropped: nobody waits on it
  }
}

std::unique_ptr<SteeringPart> NewPart(mqtt::Client& client, std::string steeringTopic,
                                      std::string driveModeTopic, std::string rcSteeringTopic,
                                      std::string tfSteeringTopic) {
  return std::make_unique<SteeringPart>(client, std::move(steeringTopic), std::move(driveModeTopic),
                                        std::move(rcSteeringTopic), std::move(tfSteeringTopic));
}

}  // namespace part
