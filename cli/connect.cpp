#include "cli/connect.hpp"

#include <utility>

#include "logging/plain_logger.hpp"
#include "service/bus.hpp"

namespace cli {

mqtt::Options SessionSettings() { return mqtt::Options{}; }

void LogConnectionEvent(const mqtt::ConnectionEvent& event) {
  // The client stays silent on loss and reconnection; only a subscription that could not be made
  // again after a reconnection is worth a line, since the service would go deaf on that topic.
  if (event.kind == mqtt::ConnectionEvent::Kind::kResubscribeFailed) {
    // Part of the output, the same text as a failed registration's: keep it exactly as it is.
    logging::plain().print(
        "unable to register callback on topic " + event.filter + ": " + event.error.message(),
        logging::Priority::kWarning);
  }
}

Connection Connect(const std::string& uri, const std::string& username, const std::string& password,
                   const std::string& clientId) {
  return ConnectWithOptions(SessionSettings(), uri, username, password, clientId);
}

Connection ConnectWithOptions(mqtt::Options base, const std::string& uri, const std::string& username,
                              const std::string& password, const std::string& clientId) {
  base.transport.broker = uri;
  base.session.username = username;
  base.session.password = password;
  base.session.client_id = clientId;
  base.default_handler = service::DefaultPublishHandler;
  base.on_connection_event = [next =
                                  std::move(base.on_connection_event)](const mqtt::ConnectionEvent& event) {
    LogConnectionEvent(event);
    if (next) next(event);
  };

  auto client = std::make_unique<mqtt::Client>(std::move(base));
  mqtt::Token token = client->connect();
  token.wait();
  if (rc::Error err = token.error()) {
    client.reset();  // joins the client's threads: nothing of the failed session stays open
    return {nullptr, err.wrapped("unable to connect to mqtt bus: ")};  // output text: keep it as it is
  }
  return {std::move(client), {}};
}

}  // namespace cli
