#include "mqtt/transport/transport.hpp"

#include <boost/asio/post.hpp>

#include "mqtt/transport/transport_stream.hpp"
#include "mqtt/transport/transport_tcp.hpp"
#include "mqtt/transport/transport_tls.hpp"
#include "mqtt/transport/transport_unix.hpp"
#include "mqtt/transport/transport_websocket.hpp"

namespace mqtt {

namespace net = boost::asio;

void open_stream(net::io_context& io, const BrokerUri& uri, const OpenOptions& options, OpenHandler handler) {
  const std::string& s = uri.scheme;  // already in lower case
  // One deadline for every step of the opening; finished before the result is handed on, so that no
  // step's guard acts on the stream once it is the caller's.
  auto deadline = detail::OpenDeadline::start(io.get_executor(), options.connect_timeout);
  auto done = [deadline, handler = std::move(handler)](rc::Error e, std::unique_ptr<Stream> stream) {
    deadline->finish();
    handler(std::move(e), std::move(stream));
  };
  if (s == "tcp" || s == "mqtt") return detail::open_tcp(io, uri, options, deadline, std::move(done));
  if (s == "ssl" || s == "tls" || s == "mqtts" || s == "mqtt+ssl" || s == "tcps")
    return detail::open_tls(io, uri, options, deadline, std::move(done));
  if (s == "unix") return detail::open_unix(io, uri, deadline, std::move(done));
  if (s == "ws" || s == "wss")
    return detail::open_websocket(io, uri, options, s == "wss", deadline, std::move(done));
  // The handler runs later, never inside open_stream, as it does for every transport. The text is part
  // of the output: keep it exactly as it is.
  net::post(io, [done = std::move(done)]() mutable { done(rc::Error("unknown protocol"), nullptr); });
}

}  // namespace mqtt
