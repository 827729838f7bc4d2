// mqtt/transport/broker_uri.hpp: the broker URI as the client reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt {

struct BrokerUri {
  std::string scheme;                   // in lower case: "tcp", "mqtt", "ssl", "ws", "wss", "unix", ...
  std::optional<std::string> user;      // user information, percent-decoded, when the URI has any
  std::optional<std::string> password;  // when the user information holds ":password"
  std::string host;                     // host name or address, IPv6 without brackets; may be empty
  std::string port;                     // digits as written; empty when the URI gives none
  std::string path;                     // as written, "" or starting with "/"
  std::string query;                    // after "?", without it; empty when none
  std::string text;                     // the whole URI after the prefixes below were added
};

// Reads a broker URI: one that begins with ":" gets "127.0.0.1" in front, one without "://" gets
// "tcp://" in front, then it is parsed; the scheme is compared in lower case. nullopt when it does not
// parse (an unclosed "[" in the host, say).
std::optional<BrokerUri> parse_broker_uri(std::string_view uri);

}  // namespace mqtt
