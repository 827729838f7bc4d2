#include "mqtt/transport/transport.hpp"

#include <boost/asio/post.hpp>

#include "mqtt/transport/transport_tcp.hpp"
#include "mqtt/transport/transport_tls.hpp"
#include "mqtt/transport/transport_unix.hpp"
#include "mqtt/transport/transport_websocket.hpp"

namespace mqtt {

namespace net = boost::asio;

void open_stream(net::io_context& io, const BrokerUri& uri, const OpenOptions& options, OpenHandler handler) {
  const std::string& s = uri.scheme;  // already in lower case
  if (s == "tcp" || s == "mqtt") return detail::open_tcp(io, uri, options, std::move(handler));
  if (s == "ssl" || s == "tls" || s == "mqtts" || s == "mqtt+ssl" || s == "tcps")
    return detail::open_tls(io, uri, options, std::move(handler));
  if (s == "unix") return detail::open_unix(io, uri, options, std::move(handler));
  if (s == "ws" || s == "wss")
    return detail::open_websocket(io, uri, options, s == "wss", std::move(handler));
  // The handler runs later, never inside open_stream, as it does for every transport. The text is part
  // of the output: keep it exactly as it is.
  net::post(io, [handler = std::move(handler)] { handler(rc::Error("unknown protocol"), nullptr); });
}

}  // namespace mqtt
