// Fuzzes the broker URI parser with any text, as it may come from MQTT_BROKER or -mqtt-broker.
// Invariants: no crash; a parsed URI has a lower-case scheme, a port of digits only, a path that is
// empty or starts with "/"; and reading its own text again gives the same parts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "mqtt/transport/broker_uri.hpp"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view text) {
  std::fprintf(stderr, "invariant broken: %s (text %.*s)\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

bool Same(const mqtt::BrokerUri& a, const mqtt::BrokerUri& b) {
  return a.scheme == b.scheme && a.user == b.user && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.text == b.text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto uri = mqtt::parse_broker_uri(input);
  if (!uri) return 0;
  for (char c : uri->scheme) {
    if (c >= 'A' && c <= 'Z') Fail("scheme not in lower case", uri->text);
  }
  for (char c : uri->port) {
    if (c < '0' || c > '9') Fail("port not made of digits", uri->text);
  }
  if (!uri->path.empty() && uri->path[0] != '/') Fail("path does not start with a slash", uri->text);
  if (uri->password && !uri->user) Fail("password without a user", uri->text);

  const auto again = mqtt::parse_broker_uri(uri->text);
  if (!again) Fail("its own text does not parse", uri->text);
  if (!Same(*uri, *again)) Fail("its own text parses differently", uri->text);
  return 0;
}
