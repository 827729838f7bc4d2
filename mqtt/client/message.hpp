// mqtt/client/message.hpp: one received PUBLISH as a handler sees it, and the handler's type.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace mqtt {

class Client;

struct Message {
  std::string_view topic;
  // The payload bytes exactly as the PUBLISH carried them. Valid only while the handler runs; handing
  // them to Client::publish from the handler is safe and copies nothing.
  std::string_view payload;
  bool duplicate = false;
  std::uint8_t qos = 0;
  bool retained = false;
  std::uint16_t packet_id = 0;
};

// Called by the client on its delivery thread, one message at a time, in arrival order.
using MessageHandler = std::function<void(Client& client, const Message& message)>;

}  // namespace mqtt
