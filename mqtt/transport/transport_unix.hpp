// mqtt/transport/transport_unix.hpp: the unix scheme, a local stream socket. The socket's path is the URI's
// host part ("unix://broker.sock"), or its path when the host is empty ("unix:///run/mosquitto/mqtt.sock").
#pragma once

#include <boost/asio/io_context.hpp>

#include "mqtt/transport/broker_uri.hpp"
#include "mqtt/transport/transport.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

// Connects within `deadline`. Errors read like "dial unix /x.sock: connect: no such file or
// directory". Only on the io thread; the handler runs once.
void open_unix(boost::asio::io_context& io, const BrokerUri& uri, const Deadline& deadline,
               OpenHandler handler);

}  // namespace mqtt::detail
