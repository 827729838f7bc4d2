// mqtt/proxy_socks5.hpp: the TCP connection under the TCP and TLS schemes, made directly or through
// the SOCKS5 proxy that the environment names. The TCP and TLS transports call connect_tcp(); the
// websocket transport uses dial_tcp() for the direct leg and socks5_handshake() for a socks5 proxy.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "mqtt/proxy_http.hpp"
#include "mqtt/transport.hpp"
#include "mqtt/transport_stream.hpp"

namespace mqtt::detail {

// The SOCKS5 proxy for host:port, when `all_proxy` (lower case) is set and not empty: the URI of
// ALL_PROXY, else all_proxy, unless NO_PROXY (else no_proxy) covers the host. nullopt for a direct
// connection, also when the proxy URI does not parse or is not socks5:// or socks5h://.
std::optional<ProxyUri> socks5_proxy_for(const std::string& host, const std::string& port,
                                         const OpenOptions& options);

using TcpHandler = std::function<void(rc::Error, boost::asio::ip::tcp::socket)>;

// Resolves host:port and connects to the first address that accepts, within `deadline`. Errors read
// like "dial tcp 127.0.0.1:1883: connect: connection refused". Only on the io thread.
void dial_tcp(boost::asio::io_context& io, const std::string& host, const std::string& port,
              const Deadline& deadline, TcpHandler handler);

// Runs the SOCKS5 exchange (no authentication, or user/password when the proxy URI has a user) on a
// socket connected to the proxy, asking for host:port; names sent as names, so the proxy resolves
// them. The socket stays owned by the caller. Only on the io thread.
void socks5_handshake(boost::asio::ip::tcp::socket& socket, const ProxyUri& proxy, const std::string& host,
                      const std::string& port, std::function<void(rc::Error)> handler);

// The TCP connection for the TCP and TLS schemes: through the environment's SOCKS5 proxy, without a
// time-out, or directly within options.connect_timeout. The handler also gets the deadline that the
// rest of the opening (the TLS handshake) keeps: nullopt through the proxy. Only on the io thread.
using ConnectHandler = std::function<void(rc::Error, boost::asio::ip::tcp::socket, Deadline)>;
void connect_tcp(boost::asio::io_context& io, const std::string& host, const std::string& port,
                 const OpenOptions& options, ConnectHandler handler);

}  // namespace mqtt::detail
