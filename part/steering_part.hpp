// part/steering_part.hpp: the steering arbiter. It follows the drive mode and forwards, byte for byte,
// the steering of the source the mode selects: radio command in USER, autopilot in PILOT, none else.
// The command builds one with NewPart and runs it as its service::Part.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "mqtt/client/client.hpp"
#include "part/release_signal.hpp"
#include "service/part.hpp"

namespace part {

// Drive modes the arbiter selects on; any other number selects no source.
inline constexpr std::int32_t kDriveModeUser = 1;
inline constexpr std::int32_t kDriveModePilot = 2;

// Thread-safety: Start on the thread to be held; Stop from any thread, any number of times; the
// handlers from the client's delivery thread (they also tolerate running concurrently).
class SteeringPart final : public service::Part {
 public:
  SteeringPart(mqtt::Client& client, std::string steeringTopic, std::string driveModeTopic,
               std::string rcSteeringTopic, std::string tfSteeringTopic);

  // First refuses an output topic that CheckOutputTopic refuses: returns its error at once, without
  // a log line and before anything is subscribed. Then subscribes the three inputs through
  // `registerCallbacks`. On failure logs "unable to rgeister callbacks: %v" at info level and returns
  // that error at once, creating no release signal.
  // Otherwise holds the calling thread until Stop fires the signal, then returns no error.
  // A Stop that came first makes Start return no error at once when it reaches its wait; a
  // registration that fails because Stop already ended the session also returns no error (the
  // failure is the stop's doing, and the process is ending with status 0 anyway).
  rc::Error Start() override;

  // Acts once: fires the release signal, then StopService("steering", client, the three input topics).
  // A concurrent call waits for the first to finish; a later call returns at once. Takes no lock,
  // never fails, and is fine before or during Start.
  void Stop() override;
  // The same, telling `network_done` once the session's network steps are done (see service::Part).
  void Stop(std::function<void()> network_done) override;

  // Decodes a DriveModeMessage (outside the lock) and stores its drive_mode, any int32, under the
  // write lock. A payload that does not decode is logged at error level and leaves the mode.
  void onDriveMode(mqtt::Client& client, const mqtt::Message& message);
  // Forward the payload, untouched, on the steering topic through `publish` when the mode is USER
  // (radio command) or PILOT (autopilot), under the read lock; the token is dropped. The delivered
  // `client` is unused: publications go through the arbiter's own.
  void onRCSteering(mqtt::Client& client, const mqtt::Message& message);
  void onTFSteering(mqtt::Client& client, const mqtt::Message& message);

  // What the arbiter tells its owner (the command's service notifications). Both are optional and
  // must return quickly: `ready` runs on the thread of Start once all three subscriptions are in
  // place, `mode_changed` on the delivery thread with each new drive mode that differs from the last.
  struct Observer {
    std::function<void()> ready;
    std::function<void(std::int32_t mode)> mode_changed;
  };
  // Sets the observer; only before Start.
  void setObserver(Observer observer) { observer_ = std::move(observer); }

  mqtt::Client& client() const { return client_; }
  const std::string& steeringTopic() const { return steeringTopic_; }
  const std::string& driveModeTopic() const { return driveModeTopic_; }
  const std::string& rcSteeringTopic() const { return rcSteeringTopic_; }
  const std::string& tfSteeringTopic() const { return tfSteeringTopic_; }
  // The current drive mode, read under the lock.
  std::int32_t driveMode() const;
  // Whether Start has created the release signal (its subscriptions all succeeded).
  bool hasReleaseSignal() const { return cancel_.created(); }

 private:
  void forward(const mqtt::Message& message, std::int32_t selecting_mode, std::string_view debug_prefix);

  mqtt::Client& client_;
  const std::string steeringTopic_;
  mutable std::shared_mutex muDriveMode_;
  std::int32_t driveMode_ = kDriveModeUser;  // guarded by muDriveMode_
  ReleaseSignal cancel_;
  const std::string driveModeTopic_;
  const std::string rcSteeringTopic_;
  const std::string tfSteeringTopic_;
  std::once_flag stopOnce_;
  Observer observer_;
};

// Module-wide replaceable operations; Start and the steering handlers always go through them, so a
// replacement applies to every arbiter. Replace them only while no arbiter runs (tests).
extern std::function<rc::Error(SteeringPart& part)> registerCallbacks;
extern std::function<mqtt::Token(mqtt::Client& client, const std::string& topic, std::string_view payload)>
    publish;

// The defaults of the hooks. Registration subscribes the drive-mode, radio-command and autopilot
// topics in this order through service::RegisterCallback and returns the first error unchanged
// (earlier subscriptions stay). Publishing sends the payload with QoS 0 and the retain flag clear and
// returns the token without waiting on it.
rc::Error DefaultRegisterCallbacks(SteeringPart& part);
mqtt::Token DefaultPublish(mqtt::Client& client, const std::string& topic, std::string_view payload);

// None when the arbiter may publish on `topic`; otherwise `invalid output topic "<topic>": <reason>`,
// the topic quoted. The reasons: "empty"; "wildcards cannot be published" (a "+" or "#" anywhere);
// "longer than 65535 bytes"; "not valid UTF-8"; "control characters and non-characters cannot be
// published" (the broker drops the connection on every publication of any of these); and
// `the input filter "<filter>" matches it` for the first of `inputFilters` that covers the topic,
// since the arbiter would then receive its own publications and forward them again without end.
// Only valid filters are judged: an invalid one fails its own subscription later.
rc::Error CheckOutputTopic(std::string_view topic, std::initializer_list<std::string_view> inputFilters);

// Returns a new arbiter in mode USER; does not touch the bus. The client must outlive the arbiter.
std::unique_ptr<SteeringPart> NewPart(mqtt::Client& client, std::string steeringTopic,
                                      std::string driveModeTopic, std::string rcSteeringTopic,
                                      std::string tfSteeringTopic);

}  // namespace part
