#include "mqtt/transport/transport_unix.hpp"

#include <memory>
#include <utility>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include "mqtt/transport/error_text.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
using Local = net::local::stream_protocol;

// The error texts of this file reach the user (after "network Error : ") and tests pin them: keep each
// exactly as it is.
void open_unix(net::io_context& io, const BrokerUri& uri, const Deadline& deadline, OpenHandler handler) {
  std::string path = uri.host;
  if (path.empty()) path = uri.path;
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) {
    std::string text =
        path.empty() ? "dial unix: missing address" : "dial unix " + path + ": invalid argument";
    net::post(io, [handler = std::move(handler), text] { handler(rc::Error(text), nullptr); });
    return;
  }
  auto socket = std::make_shared<Local::socket>(io);
  deadline->guard([socket] {
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  socket->async_connect(Local::endpoint(path), [socket, deadline, path, handler = std::move(handler)](
                                                   const boost::system::error_code& ec) {
    if (deadline->expired()) return handler(rc::Error("dial unix " + path + ": i/o timeout"), nullptr);
    if (ec) return handler(rc::Error("dial unix " + path + ": connect: " + error_text(ec)), nullptr);
    handler(rc::Error(),
            std::make_unique<LayerStream<Local::socket>>(std::move(*socket), /*linearize=*/false));
  });
}

}  // namespace mqtt::detail
