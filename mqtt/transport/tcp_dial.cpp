#include "mqtt/transport/tcp_dial.hpp"

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include "mqtt/transport/error_text.hpp"
#include "mqtt/transport/proxy_env.hpp"
#include "mqtt/transport/proxy_socks5.hpp"
#include "mqtt/transport/uri_parts.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
using net::ip::tcp;

// The error texts of this file reach the user (after "network Error : ") and tests pin them: keep each
// exactly as it is.
namespace {

struct DialOp {
  DialOp(net::io_context& io, std::string h, std::string p, Deadline d, TcpHandler done)
      : resolver(io),
        socket(io),
        host(std::move(h)),
        port(std::move(p)),
        deadline(std::move(d)),
        handler(std::move(done)) {}
  tcp::resolver resolver;
  tcp::socket socket;
  std::string host, port;
  Deadline deadline;
  TcpHandler handler;

  void fail(std::string text) {
    if (deadline->expired()) text = "dial tcp " + join_host_port(host, port) + ": i/o timeout";
    boost::system::error_code ignored;
    socket.close(ignored);
    handler(rc::Error(std::move(text)), std::move(socket));
  }
};

}  // namespace

void dial_tcp(net::io_context& io, const std::string& host, const std::string& port, const Deadline& deadline,
              TcpHandler handler) {
  // An empty host means this machine, as for a listening address.
  auto op =
      std::make_shared<DialOp>(io, host.empty() ? "localhost" : host, port, deadline, std::move(handler));
  if (port.empty() || !valid_port(port)) {
    std::string text = port.empty() ? "dial tcp: address " + host + ": missing port in address"
                                    : "dial tcp: address " + join_host_port(host, port) + ": invalid port";
    net::post(io, [op, text] { op->fail(text); });
    return;
  }
  deadline->guard([weak = std::weak_ptr<DialOp>(op)] {
    auto op = weak.lock();
    if (!op) return;
    op->resolver.cancel();
    boost::system::error_code ignored;
    op->socket.close(ignored);
  });
  op->resolver.async_resolve(
      op->host, op->port, tcp::resolver::numeric_service,
      [op](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        if (ec) {
          std::string reason = ec == net::error::host_not_found ? "no such host" : error_text(ec);
          return op->fail("dial tcp: lookup " + op->host + ": " + reason);
        }
        if (op->deadline->expired()) return op->fail("");
        std::string first = results.empty() ? join_host_port(op->host, op->port)
                                            : results.begin()->endpoint().address().to_string();
        if (!results.empty()) first = join_host_port(first, op->port);
        net::async_connect(op->socket, results,
                           [op, first](const boost::system::error_code& ec, const tcp::endpoint&) {
                             if (ec || op->deadline->expired())
                               return op->fail("dial tcp " + first + ": connect: " + error_text(ec));
                             boost::system::error_code ignored;
                             op->socket.set_option(tcp::no_delay(true), ignored);
                             op->handler(rc::Error(), std::move(op->socket));
                           });
      });
}

void connect_tcp(net::io_context& io, const std::string& host, const std::string& port,
                 const OpenOptions& options, const Deadline& deadline, ConnectHandler handler) {
  auto proxy = port.empty() ? std::nullopt : socks5_proxy_for(host, port, environment(options));
  if (!proxy) return dial_tcp(io, host, port, deadline, std::move(handler));
  dial_tcp(io, proxy->host, proxy->port, deadline,
           [handler = std::move(handler), proxy = *proxy, host, port, deadline](rc::Error e,
                                                                                tcp::socket s) mutable {
             if (e) {
               std::string text = "socks connect tcp " + join_host_port(proxy.host, proxy.port) + "->" +
                                  join_host_port(host, port) + ": " + e.message();
               return handler(rc::Error(std::move(text)), std::move(s));
             }
             auto socket = std::make_shared<tcp::socket>(std::move(s));
             socks5_handshake(*socket, proxy, host, port, deadline,
                              [handler = std::move(handler), socket](rc::Error e) mutable {
                                if (e) {
                                  boost::system::error_code ignored;
                                  socket->close(ignored);
                                }
                                handler(std::move(e), std::move(*socket));
                              });
           });
}

}  // namespace mqtt::detail
