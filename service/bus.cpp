#include "service/bus.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>

#include "base/write_all.hpp"
#include "logging/plain_logger.hpp"

namespace service {

// The log lines and error prefixes of this file are part of the output (users and tests read them):
// keep each text exactly as it is.
rc::Error RegisterCallback(mqtt::Client& client, const std::string& topic, mqtt::MessageHandler callback) {
  logging::plain().print("Register callback on topic " + topic);
  mqtt::Token token = client.subscribe(topic, 0, std::move(callback));
  token.wait();
  if (rc::Error err = token.error()) {
    return err.wrapped("unable to register callback on topic " + topic + ": ");
  }
  return {};
}

void StopService(const std::string& name, mqtt::Client& client, const std::vector<std::string>& topics,
                 std::function<void()> network_done) {
  logging::plain().print("Stop " + name + " service");
  mqtt::Token token = client.unsubscribe(topics);
  token.wait();
  if (rc::Error err = token.error()) {
    logging::plain().print("unable to unsubscribe service: " + err.message());
  }
  // Disconnect whatever became of the unsubscription: the stop must end the session.
  client.disconnect(std::chrono::milliseconds(50), std::move(network_done));
}

void DefaultPublishHandler(mqtt::Client&, const mqtt::Message& message) {
  // Both lines in one writev straight to fd 1, so a supervisor reading a pipe sees each message
  // at once and whole; the payload goes out raw, without a copy.
  // The two line heads are part of the output: keep them exactly as they are.
  static constexpr char kTopic[] = "TOPIC: ";
  static constexpr char kMsg[] = "\nMSG: ";
  static constexpr char kEnd[] = "\n";
  iovec parts[] = {
      {const_cast<char*>(kTopic), sizeof kTopic - 1},
      {const_cast<char*>(message.topic.data()), message.topic.size()},
      {const_cast<char*>(kMsg), sizeof kMsg - 1},
      {const_cast<char*>(message.payload.data()), message.payload.size()},
      {const_cast<char*>(kEnd), sizeof kEnd - 1},
  };
  rc::WriteAll(STDOUT_FILENO, parts);  // standard output may be gone; nothing else could report it
}

}  // namespace service
