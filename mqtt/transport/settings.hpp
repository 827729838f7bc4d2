// mqtt/transport/settings.hpp: where the broker is, as the application names it. Plain values.
#pragma once

#include <string>

namespace mqtt {

struct TransportSettings {
  // The broker URI as given ("tcp://host:port", "host:port", ":port", "ws://...", "unix:///path");
  // see parse_broker_uri.
  std::string broker;
};

}  // namespace mqtt
