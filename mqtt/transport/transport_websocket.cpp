#include "mqtt/transport/transport_websocket.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/stream_traits.hpp>
// Beast 1.74's HTTP parser trips a false maybe-uninitialized warning (boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

#include "mqtt/transport/error_text.hpp"
#include "mqtt/transport/proxy_env.hpp"
#include "mqtt/transport/proxy_http.hpp"
#include "mqtt/transport/proxy_socks5.hpp"
#include "mqtt/transport/tcp_dial.hpp"
#include "mqtt/transport/transport_stream.hpp"
#include "mqtt/transport/transport_tls.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;

namespace {

// The layer right under the websocket. Beast ends a websocket that broke the protocol (reserved bits
// set, an unknown opcode, a masked frame) or that the server closed with a close frame and then a
// teardown that, for a client, waits for the server to end the TCP connection, without a bound; here
// the teardown closes the socket at once, so such a read fails at once, as any failed connection.
template <class Next>
class ClosingLayer {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit ClosingLayer(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Next next_;
};

// Found by Beast through the layer's type.
template <class Next>
void teardown(beast::role_type, ClosingLayer<Next>& layer, boost::system::error_code& ec) {
  beast::get_lowest_layer(layer).close(ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type, ClosingLayer<Next>& layer, Handler&& handler) {
  boost::system::error_code ec;
  beast::get_lowest_layer(layer).close(ec);
  net::post(layer.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), ec));
}

template <class NextLayer>
struct WsImpl {
  template <class... Args>
  explicit WsImpl(std::shared_ptr<net::ssl::context> c, Args&&... args)
      : ctx(std::move(c)), ws(std::forward<Args>(args)...) {}
  std::shared_ptr<net::ssl::context> ctx;  // declared first: outlives the TLS layer
  websocket::stream<ClosingLayer<NextLayer>> ws;
  std::vector<net::const_buffer> buffers;
  websocket::response_type response;
};

// A Stream over an open websocket. Pending operations hold the websocket, so the Stream may be
// dropped while they finish with an error. Only on the io thread.
template <class NextLayer>
class WsStream final : public Stream {
 public:
  explicit WsStream(std::shared_ptr<WsImpl<NextLayer>> impl) : impl_(std::move(impl)) {}
  ~WsStream() override { close(); }

  void async_read_some(net::mutable_buffer buffer, Handler handler) override {
    read(impl_, buffer, std::move(handler));
  }

  void async_write(std::span<const net::const_buffer> buffers, Handler handler) override {
    impl_->buffers.assign(buffers.begin(), buffers.end());
    impl_->ws.async_write(impl_->buffers,
                          [impl = impl_, handler = std::move(handler)](const boost::system::error_code& ec,
                                                                       std::size_t n) { handler(ec, n); });
  }

  void close() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(impl_->ws).close(ignored);
  }

 private:
  // An empty frame or message yields no byte; the caller is promised at least one, so read on.
  static void read(std::shared_ptr<WsImpl<NextLayer>> impl, net::mutable_buffer buffer, Handler handler) {
    auto& ws = impl->ws;
    ws.async_read_some(buffer, [impl = std::move(impl), buffer, handler = std::move(handler)](
                                   const boost::system::error_code& ec, std::size_t n) mutable {
      if (!ec && n == 0 && buffer.size() > 0) return read(std::move(impl), buffer, std::move(handler));
      handler(ec, n);
    });
  }

  std::shared_ptr<WsImpl<NextLayer>> impl_;
};

std::string request_target(const BrokerUri& uri) {
  std::string target = uri.path.empty() ? "/" : uri.path;
  if (!uri.query.empty()) target += "?" + uri.query;
  return target;
}

// The error texts of this file reach the user (after "network Error : ") and tests pin them: keep each
// exactly as it is.
template <class NextLayer>
class WsOpen : public std::enable_shared_from_this<WsOpen<NextLayer>> {
 public:
  WsOpen(net::io_context& io, const BrokerUri& uri, const OpenOptions& options, bool secure,
         Deadline deadline, OpenHandler handler)
      : io_(io),
        uri_(uri),
        secure_(secure),
        deadline_(std::move(deadline)),
        proxy_(http_proxy_for(secure, uri.host, uri.port, environment(options))),
        handler_(std::move(handler)) {
    if (secure_) ctx_ = make_tls_context(options);
  }

  void start() {
    if (proxy_ && proxy_->scheme != "http" && proxy_->scheme != "socks5" && proxy_->scheme != "socks5h") {
      auto self = this->shared_from_this();
      std::string text = "proxy: unsupported proxy scheme " + proxy_->scheme;
      net::post(io_, [self, text] { self->fail(text); });
      return;
    }
    const std::string& host = proxy_ ? proxy_->host : uri_.host;
    const std::string& port = proxy_ ? proxy_->port : uri_.port;
    dial_tcp(io_, host, port, deadline_, [self = this->shared_from_this()](rc::Error e, tcp::socket socket) {
      if (e) return self->fail(e.message());
      self->on_connected(std::move(socket));
    });
  }

 private:
  void on_connected(tcp::socket socket) {
    if constexpr (std::is_same_v<NextLayer, TlsSocket>) {
      impl_ = std::make_shared<WsImpl<NextLayer>>(ctx_, std::move(socket), *ctx_);
    } else {
      impl_ = std::make_shared<WsImpl<NextLayer>>(nullptr, std::move(socket));
    }
    if (!proxy_) return on_tunnel();
    auto self = this->shared_from_this();
    auto& lowest = beast::get_lowest_layer(impl_->ws);
    auto done = [self](rc::Error e) {
      if (e) return self->fail(e.message());
      self->on_tunnel();
    };
    if (proxy_->scheme == "http") return http_connect(lowest, *proxy_, uri_.host, uri_.port, deadline_, done);
    socks5_handshake(lowest, *proxy_, uri_.host, uri_.port, deadline_, done);
  }

  void on_tunnel() {
    if constexpr (std::is_same_v<NextLayer, TlsSocket>) {
      tls_handshake(impl_->ws.next_layer().next_layer(), uri_.host, deadline_,
                    [self = this->shared_from_this()](rc::Error e) {
                      if (e) return self->fail(e.message());
                      self->handshake();
                    });
    } else {
      handshake();
    }
  }

  void handshake() {
    auto& ws = impl_->ws;
    ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                  websocket::stream_base::none(), false});
    websocket::permessage_deflate no_compression;
    no_compression.client_enable = false;
    ws.set_option(no_compression);
    ws.read_message_max(0);
    ws.binary(true);
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(beast::http::field::sec_websocket_protocol, "mqtt");
    }));
    auto& lowest = beast::get_lowest_layer(ws);
    deadline_->guard([&lowest] {
      boost::system::error_code ignored;
      lowest.close(ignored);
    });
    ws.async_handshake(
        impl_->response, join_host_port(uri_.host, uri_.port), request_target(uri_),
        [self = this->shared_from_this()](const boost::system::error_code& ec) { self->on_handshake(ec); });
  }

  void on_handshake(const boost::system::error_code& ec) {
    if (deadline_->expired()) return fail("websocket: handshake: i/o timeout");
    if (ec == websocket::error::upgrade_declined) {
      const auto& r = impl_->response;
      std::string text = "websocket: bad handshake: " + std::to_string(r.result_int()) + " ";
      text.append(r.reason().data(), r.reason().size());
      return fail(text);
    }
    if (ec) return fail("websocket: handshake: " + error_text(ec));
    auto handler = std::move(handler_);
    handler(rc::Error(), std::make_unique<WsStream<NextLayer>>(std::move(impl_)));
  }

  void fail(const std::string& text) {
    if (impl_) {
      boost::system::error_code ignored;
      beast::get_lowest_layer(impl_->ws).close(ignored);
    }
    auto handler = std::move(handler_);
    handler(rc::Error(text), nullptr);
  }

  net::io_context& io_;
  BrokerUri uri_;
  bool secure_;
  Deadline deadline_;
  std::optional<ProxyUri> proxy_;
  OpenHandler handler_;
  std::shared_ptr<net::ssl::context> ctx_;
  std::shared_ptr<WsImpl<NextLayer>> impl_;
};

}  // namespace

void open_websocket(net::io_context& io, const BrokerUri& uri, const OpenOptions& options, bool secure,
                    const Deadline& deadline, OpenHandler handler) {
  if (secure) {
    std::make_shared<WsOpen<TlsSocket>>(io, uri, options, true, deadline, std::move(handler))->start();
  } else {
    std::make_shared<WsOpen<tcp::socket>>(io, uri, options, false, deadline, std::move(handler))->start();
  }
}

}  // namespace mqtt::detail
