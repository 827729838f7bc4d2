// mqtt/transport/tcp_dial.hpp: the TCP connection under the TCP and TLS schemes, made directly or through the
// SOCKS5 proxy that the environment names. The TCP and TLS transports call connect_tcp(); the
// websocket transport uses dial_tcp() for its direct leg (to the broker or to its proxy).
#pragma once

#include <functional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "mqtt/transport/transport.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

using TcpHandler = std::function<void(rc::Error, boost::asio::ip::tcp::socket)>;

// Resolves host:port and connects to the first address that accepts, within `deadline`; sets
// TCP_NODELAY. Errors read like "dial tcp 127.0.0.1:1883: connect: connection refused". Only on the io
// thread; the handler runs once, never inside dial_tcp.
void dial_tcp(boost::asio::io_context& io, const std::string& host, const std::string& port,
              const Deadline& deadline, TcpHandler handler);

// The TCP connection for the TCP and TLS schemes, through the environment's SOCKS5 proxy or directly,
// within `deadline` (which the rest of the opening, the TLS handshake, keeps). Only on the io thread.
using ConnectHandler = std::function<void(rc::Error, boost::asio::ip::tcp::socket)>;
void connect_tcp(boost::asio::io_context& io, const std::string& host, const std::string& port,
                 const OpenOptions& options, const Deadline& deadline, ConnectHandler handler);

}  // namespace mqtt::detail
