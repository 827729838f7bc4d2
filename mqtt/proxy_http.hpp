// mqtt/proxy_http.hpp: proxy settings from the environment and the HTTP CONNECT tunnel.
// The websocket transport asks http_proxy_for() which proxy to use and opens the tunnel with
// http_connect(); the SOCKS5 step shares the proxy URI reader and the no_proxy matcher.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "mqtt/transport.hpp"
#include "mqtt/transport_stream.hpp"

namespace mqtt::detail {

// A proxy named by an environment variable ("socks5://user:secret@proxy:1080").
struct ProxyUri {
  std::string scheme;  // lower case: "http", "socks5", "socks5h", ...
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::string host;  // IPv6 without brackets
  std::string port;  // the scheme's default port when the URI gives none
};

// Reads "scheme://[user[:password]@]host[:port][/...]"; nullopt when it does not parse or has no host.
// The default ports are 1080 for socks5/socks5h and 80 for http.
std::optional<ProxyUri> parse_proxy_uri(std::string_view text);

// True when a no_proxy list (comma-separated: "*", host names, ".domain" or "*.domain" suffixes, IP
// addresses, CIDR ranges, each optionally with ":port") covers `host`. A plain name covers its
// subdomains too. Case-insensitive.
bool bypasses_proxy(std::string_view no_proxy, std::string_view host, std::string_view port);

// The proxy for a websocket connection: HTTPS_PROXY/https_proxy for wss, HTTP_PROXY/http_proxy for ws,
// unless NO_PROXY/no_proxy covers the host; localhost and loopback addresses are always reached
// directly. A value without a scheme means http://. nullopt for a direct connection.
std::optional<ProxyUri> http_proxy_for(bool secure, const std::string& host, const std::string& port,
                                       const OpenOptions& options);

// Asks the HTTP proxy that `socket` is connected to for a tunnel to host:port (CONNECT, with Basic
// credentials when the proxy URI has a user) and reads its answer; the error names the refusal. The
// socket stays open and owned by the caller; the deadline closes it. Only on the io thread.
void http_connect(boost::asio::ip::tcp::socket& socket, const ProxyUri& proxy, const std::string& host,
                  const std::string& port, const Deadline& deadline, std::function<void(rc::Error)> handler);

}  // namespace mqtt::detail
