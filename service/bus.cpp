#include "service/bus.hpp"

#include <chrono>

#include "logging/line_queue.hpp"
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
    logging::plain().print("unable to unsubscribe service: " + err.message(), logging::Priority::kWarning);
  }
  // Disconnect whatever became of the unsubscription: the stop must end the session.
  client.disconnect(std::chrono::milliseconds(50), std::move(network_done));
}

void DefaultPublishHandler(mqtt::Client&, const mqtt::Message& message) {
  // Both lines in one write to fd 1, queued, so a supervisor reading a pipe sees each message whole and
  // a reader that does not read never holds the delivery thread; the payload goes out raw.
  // The two line heads are part of the output: keep them exactly as they are.
  static constexpr std::string_view kTopic = "TOPIC: ";
  static constexpr std::string_view kMsg = "\nMSG: ";
  logging::LineQueue& out = logging::StandardOutput();
  const std::size_t size = kTopic.size() + message.topic.size() + kMsg.size() + message.payload.size() + 1;
  if (size > out.capacity()) return out.drop();  // never taken: not even copied
  std::string text;
  text.reserve(size);
  text += kTopic;
  text += message.topic;
  text += kMsg;
  text += message.payload;
  text += '\n';
  out.push(std::move(text));  // dropped and counted when the queue is full
}

}  // namespace service
