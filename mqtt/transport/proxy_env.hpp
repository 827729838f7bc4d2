// mqtt/transport/proxy_env.hpp: which proxy, if any, the environment's proxy variables choose for a connection.
// Pure: the variables come through an EnvLookup, nothing is read or connected here. The TCP dialling
// asks socks5_proxy_for(), the websocket transport http_proxy_for().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mqtt::detail {

// Reads one environment variable: its value, or nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A proxy named by an environment variable ("socks5://user:secret@proxy:1080").
struct ProxyUri {
  std::string scheme;  // lower case: "http", "socks5", "socks5h", ...
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // IPv6 without brackets
  std::string port;  // the scheme's default port when the URI gives none
};

// Reads "scheme://[user[:password]@]host[:port][/...]"; nullopt when it does not parse or has no host.
// The default ports are 1080 for socks5/socks5h, 80 for http and 443 for https.
std::optional<ProxyUri> parse_proxy_uri(std::string_view text);

// True when a no_proxy list (comma-separated: "*", host names, ".domain" or "*.domain" suffixes, IP
// addresses, CIDR ranges, each optionally with ":port") covers `host`. A plain name covers its
// subdomains too. Case-insensitive.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::string_view port);

// The SOCKS5 proxy for host:port under the TCP and TLS schemes, when `all_proxy` (lower case) is set
// and not empty: the URI of ALL_PROXY, else all_proxy, unless NO_PROXY (else no_proxy) covers the
// host. nullopt for a direct connection, also when the proxy URI does not parse or is not socks5:// or
// socks5h://.
std::optional<ProxyUri> socks5_proxy_for(std::string_view host, std::string_view port, const EnvLookup& env);

// The proxy for a websocket connection: HTTPS_PROXY/https_proxy for wss, HTTP_PROXY/http_proxy for ws,
// unless NO_PROXY/no_proxy covers the host; localhost and loopback addresses are always reached
// directly. A value without a scheme means http://. Any scheme is returned; the transport refuses the
// ones it cannot use. nullopt for a direct connection.
std::optional<ProxyUri> http_proxy_for(bool secure, std::string_view host, std::string_view port,
                                       const EnvLookup& env);

}  // namespace mqtt::detail
