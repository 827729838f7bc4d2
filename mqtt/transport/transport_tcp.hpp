// mqtt/transport/transport_tcp.hpp: the tcp and mqtt schemes. The stream is a plain TCP socket with
// TCP_NODELAY; once the session runs it is read directly by the client's delivery thread (Stream::read_some,
// and read_gathered, which lets packets gather with SO_RCVLOWAT under a ppoll bound) and written directly
// from a caller's thread (Stream::write_now), so the client relays a message without a thread hand-off.
// Called by open_stream only.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "mqtt/transport/broker_uri.hpp"
#include "mqtt/transport/transport.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

// A Stream over a connected socket; sets TCP_NODELAY. write_now, read_some, read_gathered and interrupt
// may be called off the io thread.
std::unique_ptr<Stream> make_tcp_stream(boost::asio::ip::tcp::socket socket);

// Opens the TCP transport to the URI's host and port (directly or through the environment's SOCKS5
// proxy) within `deadline`. Only on the io thread; the handler runs once.
void open_tcp(boost::asio::io_context& io, const BrokerUri& uri, const OpenOptions& options,
              const Deadline& deadline, OpenHandler handler);

}  // namespace mqtt::detail
