#include "mqtt/transport/proxy_http.hpp"

#include <memory>
#include <string_view>
#include <utility>

#include <boost/beast/core/flat_buffer.hpp>
// Beast 1.74's parser trips a false maybe-uninitialized warning (boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include "mqtt/transport/error_text.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;

namespace {

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The error texts of this file reach the user (after "network Error : ") and tests pin them: keep each
// exactly as it is.
// One CONNECT exchange; owns the request, the parser and the buffer until the answer is read.
struct ConnectOp {
  explicit ConnectOp(net::ip::tcp::socket& s) : socket(s) {}
  net::ip::tcp::socket& socket;
  http::request<http::empty_body> request;
  http::response_parser<http::empty_body> parser;
  boost::beast::flat_buffer buffer;
  Deadline deadline;
  std::string target;
  std::function<void(rc::Error)> handler;

  void finish(const boost::system::error_code& ec) {
    if (deadline->expired()) return handler(rc::Error("proxy: CONNECT " + target + ": i/o timeout"));
    if (ec) return handler(rc::Error("proxy: CONNECT " + target + ": " + error_text(ec)));
    const auto& response = parser.get();
    if (response.result_int() / 100 != 2) {
      std::string text = "proxy: CONNECT " + target + ": ";
      text += std::to_string(response.result_int());
      text += ' ';
      text.append(response.reason().data(), response.reason().size());
      return handler(rc::Error(std::move(text)));
    }
    handler(rc::Error());
  }
};

}  // namespace

void http_connect(net::ip::tcp::socket& socket, const ProxyUri& proxy, const std::string& host,
                  const std::string& port, const Deadline& deadline, std::function<void(rc::Error)> handler) {
  auto op = std::make_shared<ConnectOp>(socket);
  op->handler = std::move(handler);
  op->target = join_host_port(host, port);
  op->request.method(http::verb::connect);
  op->request.target(op->target);
  op->request.version(11);
  op->request.set(http::field::host, op->target);
  if (proxy.user) {
    op->request.set(http::field::proxy_authorization,
                    "Basic " + base64(*proxy.user + ":" + proxy.password.value_or("")));
  }
  // The answer to CONNECT has no body: the bytes after its header belong to the tunnel.
  op->parser.skip(true);
  op->deadline = deadline;
  deadline->guard([&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  http::async_write(socket, op->request, [op](const boost::system::error_code& ec, std::size_t) {
    if (ec) return op->finish(ec);
    http::async_read(op->socket, op->buffer, op->parser,
                     [op](const boost::system::error_code& ec, std::size_t) { op->finish(ec); });
  });
}

}  // namespace mqtt::detail
