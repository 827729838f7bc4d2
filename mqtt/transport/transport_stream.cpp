/*
 * Reads environment variables through the caller's hook or the process, and formats host:port
 * text.
 */
#include "mqtt/transport/transport_stream.hpp"

#include <cstdlib>

namespace mqtt::detail {

EnvLookup environment(const OpenOptions& options) {
  if (options.getenv) return options.getenv;
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string> read_env(const OpenOptions& options, const char* name) {
  return environment(options)(name);
}

std::string join_host_port(const std::string& host, const std::string& port) {
  // A host name or IPv4 address holds no colon, so one marks an IPv6 literal: ::1 with 1883 gives
  // [::1]:1883.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace mqtt::detail
