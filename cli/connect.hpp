// cli/connect.hpp: opens the service's bus session with the stack's fixed session settings.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "mqtt/client.hpp"

namespace cli {

struct Connection {
  std::unique_ptr<mqtt::Client> client;  // set on success
  rc::Error error;                       // "unable to connect to mqtt bus: %v" on failure
};

// Connects to `uri` (keep alive 30 s, ping time-out 10 s, connect time-out 30 s, clean session,
// automatic reconnection up to 10 min apart, no retry of the first connection, the default publish
// handler) and waits for the outcome. Exactly one of client and error is set. Main thread.
Connection Connect(const std::string& uri, const std::string& username, const std::string& password,
                   const std::string& clientId);

}  // namespace cli
