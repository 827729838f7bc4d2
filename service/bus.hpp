// service/bus.hpp: the bus session operations of a service: subscribe a topic with a handler, stop the
// service's topics and the session, and the default handler for messages that no handler covers.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mqtt/client/client.hpp"

namespace service {

// Logs "Register callback on topic %v", subscribes `topic` at QoS 0 with `callback` and waits for the
// SUBACK (the client gives up after its connect time-out). Error: "unable to register callback on
// topic %s: %v". Not from a handler.
rc::Error RegisterCallback(mqtt::Client& client, const std::string& topic, mqtt::MessageHandler callback);

// Logs "Stop %s service", unsubscribes all `topics` in one request and waits, at most the client's
// connect time-out (a failure is logged as "unable to unsubscribe service: %v"), then disconnects with a
// quiesce time of 50 ms, which waits for a running handler; `network_done` runs once the DISCONNECT
// went out (or its time passed) and the connection is closed, before that wait. Never fails. Not from a
// handler.
void StopService(const std::string& name, mqtt::Client& client, const std::vector<std::string>& topics,
                 std::function<void()> network_done = {});

// Queues "TOPIC: <topic>\n" and "MSG: <raw payload>\n" for standard output (logging::StandardOutput(),
// one write for both lines). Runs on the delivery thread like every handler, and never waits on the
// descriptor: a standard output that is not read costs the lines (dropped and counted once its queue is
// full), not the reading of the bus. A message too large for the queue is dropped and counted at once.
void DefaultPublishHandler(mqtt::Client& client, const mqtt::Message& message);

}  // namespace service
