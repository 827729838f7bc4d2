// mqtt/transport/transport_websocket.hpp: MQTT over a websocket for the ws and wss schemes. The Stream is a
// byte stream over binary messages: each write sends one message, reads hand out message bytes as they come,
// so packets may span frames and messages in both directions.
#pragma once

#include <boost/asio/io_context.hpp>

#include "mqtt/transport/broker_uri.hpp"
#include "mqtt/transport/transport.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

// Connects (directly or through the HTTP proxy of the environment), runs TLS for wss, then the
// websocket handshake: target from the URI's path and query ("/" when empty), Host header,
// Sec-WebSocket-Protocol: mqtt, no other header, no compression. The whole opening is bounded by
// `deadline`. Only on the io thread; the handler runs once.
void open_websocket(boost::asio::io_context& io, const BrokerUri& uri, const OpenOptions& options,
                    bool secure, const Deadline& deadline, OpenHandler handler);

}  // namespace mqtt::detail
