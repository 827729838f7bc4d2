#include "service/bus.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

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

void StopService(const std::string& name, mqtt::Client& client, const std::vector<std::string>& topics) {
  logging::plain().print("Stop " + name + " service");
  mqtt::Token token = client.unsubscribe(topics);
  token.wait();
  if (rc::Error err = token.error()) {
    logging::plain().print("unable to unsubscribe service: " + err.message());
  }
  // Disconnect whatever became of the unsubscription: the stop must end the session.
  client.disconnect(std::chrono::milliseconds(50));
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
  iovec* next = parts;
  int left = sizeof parts / sizeof parts[0];
  while (left > 0) {
    ssize_t n = ::writev(STDOUT_FILENO, next, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // standard output is gone; nothing else can report it
    }
    // Skip what was written; a short write resumes inside the current piece.
    auto written = static_cast<std::size_t>(n);
    while (left > 0 && written >= next->iov_len) {
      written -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + written;
      next->iov_len -= written;
    }
  }
}

}  // namespace service
