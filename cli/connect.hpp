// cli/connect.hpp: opens the service's bus session with the stack's fixed session settings.
// The command calls Connect once at start-up; tests use ConnectWithOptions to shorten timings.
#pragma once

#include <memory>
#include <string>

#include "base/error.hpp"
#include "mqtt/client/client.hpp"

namespace cli {

struct Connection {
  std::unique_ptr<mqtt::Client> client;  // set on success
  rc::Error error;                       // "unable to connect to mqtt bus: %v" on failure
};

// The stack's session settings, which are the client's defaults (mqtt::SessionSettings states them
// once): clean sessions with keep-alive and automatic reconnection.
mqtt::Options SessionSettings();

// Connects to `uri` with SessionSettings(), the credentials and `clientId` unchanged, the default
// publish handler and the resubscription-failure log line, and waits for the outcome without a
// time-out of its own. Exactly one of client and error is set; a failed client is destroyed before
// returning. Main thread.
Connection Connect(const std::string& uri, const std::string& username, const std::string& password,
                   const std::string& clientId);

// The connection-event hook that Connect installs: a subscription that could not be made again
// after a reconnection is logged as "unable to register callback on topic %s: %v"; every other event
// writes nothing. Runs on one of the client's threads.
void LogConnectionEvent(const mqtt::ConnectionEvent& event);

// Connect with `base` in place of SessionSettings() (for the command, which adds the service manager's
// event hook, and for tests that need short timings). The broker, credentials, client id, default
// handler and event hook are always set here; an event hook already in `base` is called after ours.
Connection ConnectWithOptions(mqtt::Options base, const std::string& uri, const std::string& username,
                              const std::string& password, const std::string& clientId);

}  // namespace cli
