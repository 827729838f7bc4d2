// part/steering_part.hpp: the steering arbiter. It follows the drive mode and forwards, byte for byte,
// the steering of the source the mode selects: radio command in USER, autopilot in PILOT, none else.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mqtt/client.hpp"
#include "service/part.hpp"

namespace part {

class SteeringPart;

// Module-wide replaceable operations; Start and the steering handlers always go through them.
// Default: subscribes the drive-mode, radio-command and autopilot topics in this order.
extern std::function<rc::Error(SteeringPart& part)> registerCallbacks;
// Default: publishes `payload` on `topic` with QoS 0 and the retain flag clear; the token is not waited on.
extern std::function<mqtt::Token(mqtt::Client& client, const std::string& topic, std::string_view payload)>
    publish;

// Returns a new arbiter in mode USER; does not touch the bus. The client must outlive the arbiter.
std::unique_ptr<SteeringPart> NewPart(mqtt::Client& client, std::string steeringTopic, std::string driveModeTopic,
                                      std::string rcSteeringTopic, std::string tfSteeringTopic);

}  // namespace part
