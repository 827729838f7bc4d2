// mqtt/transport/uri_parts.hpp: the pieces of URI reading that the broker URI and the proxy variables share:
// percent-decoding, the host:port split and the port check. Pure functions over text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mqtt::detail {

// Decodes %XX escapes; nullopt for a "%" that is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text);

struct HostPort {
  std::string_view host;  // IPv6 without its brackets
  std::string_view port;  // what follows the colon, unchecked; empty when there is none
};

// Splits "host", "host:port", "[v6]" or "[v6]:port" at the last colon outside brackets; the parts are
// views into `text`. nullopt for an unclosed "[" or anything but ":port" after "]".
std::optional<HostPort> split_host_port(std::string_view text);

// True for a port of one to five digits that names 0 to 65535.
bool valid_port(std::string_view port);

}  // namespace mqtt::detail
