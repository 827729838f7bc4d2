// mqtt/transport/proxy_socks5.hpp: the SOCKS5 exchange on a connection to the proxy, which then carries the
// stream to the broker. The TCP dialling (mqtt/tcp_dial.hpp) and the websocket transport run it.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "mqtt/transport/proxy_env.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

// Runs the SOCKS5 exchange (no authentication, or user/password when the proxy URI has a user) on a
// socket connected to the proxy, asking for host:port; names sent as names, so the proxy resolves
// them. Every step (greeting, authentication, request, reply) within `deadline`, which closes the
// socket: "socks connect tcp P->H: i/o timeout". The socket stays owned by the caller. Only on the io
// thread.
void socks5_handshake(boost::asio::ip::tcp::socket& socket, const ProxyUri& proxy, const std::string& host,
                      const std::string& port, const Deadline& deadline,
                      std::function<void(rc::Error)> handler);

}  // namespace mqtt::detail
