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
  DialOp(net::io_context& io, std::string h, std::string p, TcpHandler done)
      : resolver(io), socket(io), host(std::move(h)), port(std::move(p)), handler(std::move(done)) {}
  tcp::resolver resolver;
  tcp::socket socket;
  std::shared_ptr<DeadlineTimer> timer;
  std::string host, port;
  TcpHandler handler;

  void fail(std::string text) {
    timer->cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
    handler(rc::Error(std::move(text)), std::move(socket));
  }
  std::string timeout_text() const { return "dial tcp " + join_host_port(host, port) + ": i/o timeout"; }
};

}  // namespace

void dial_tcp(net::io_context& io, const std::string& host, const std::string& port, const Deadline& deadline,
              TcpHandler handler) {
  // An empty host means this machine, as for a listening address.
  auto op = std::make_shared<DialOp>(io, host.empty() ? "localhost" : host, port, std::move(handler));
  if (port.empty() || !valid_port(port)) {
    std::string text = port.empty() ? "dial tcp: address " + host + ": missing port in address"
                                    : "dial tcp: address " + join_host_port(host, port) + ": invalid port";
    op->timer = DeadlineTimer::start(io.get_executor(), std::nullopt, [] {});
    net::post(io, [op, text] { op->fail(text); });
    return;
  }
  op->timer = DeadlineTimer::start(io.get_executor(), deadline, [raw = op.get()] {
    raw->resolver.cancel();
    boost::system::error_code ignored;
    raw->socket.close(ignored);
  });
  op->resolver.async_resolve(
      op->host, op->port, tcp::resolver::numeric_service,
      [op](const boost::system::error_code& ec, tcp::resolver::results_type results) {
        if (op->timer->expired()) return op->fail(op->timeout_text());
        if (ec) {
          std::string reason = ec == net::error::host_not_found ? "no such host" : error_text(ec);
          return op->fail("dial tcp: lookup " + op->host + ": " + reason);
        }
        std::string first = results.empty() ? join_host_port(op->host, op->port)
                                            : results.begin()->endpoint().address().to_string();
        if (!results.empty()) first = join_host_port(first, op->port);
        net::async_connect(op->socket, results,
                           [op, first](const boost::system::error_code& ec, const tcp::endpoint&) {
                             if (op->timer->expired()) return op->fail(op->timeout_text());
                             if (ec) return op->fail("dial tcp " + first + ": connect: " + error_text(ec));
                             op->timer->cancel();
                             boost::system::error_code ignored;
                             op->socket.set_option(tcp::no_delay(true), ignored);
                             op->handler(rc::Error(), std::move(op->socket));
                           });
      });
}

void connect_tcp(net::io_context& io, const std::string& host, const std::string& port,
                 const OpenOptions& options, ConnectHandler handler) {
  auto proxy = port.empty() ? std::nullopt : socks5_proxy_for(host, port, environment(options));
  if (!proxy) {
    Deadline deadline = Clock::now() + options.connect_timeout;
    dial_tcp(io, host, port, deadline, [handler = std::move(handler), deadline](rc::Error e, tcp::socket s) {
      handler(std::move(e), std::move(s), deadline);
    });
    return;
  }
  dial_tcp(io, proxy->host, proxy->port, std::nullopt,
           [handler = std::move(handler), proxy = *proxy, host, port](rc::Error e, tcp::socket s) mutable {
             if (e) {
               std::string text = "socks connect tcp " + join_host_port(proxy.host, proxy.port) + "->" +
                                  join_host_port(host, port) + ": " + e.message();
               return handler(rc::Error(std::move(text)), std::move(s), std::nullopt);
             }
             auto socket = std::make_shared<tcp::socket>(std::move(s));
             socks5_handshake(*socket, proxy, host, port,
                              [handler = std::move(handler), socket](rc::Error e) mutable {
                                if (e) {
                                  boost::system::error_code ignored;
                                  socket->close(ignored);
                                }
                                handler(std::move(e), std::move(*socket), std::nullopt);
                              });
           });
}

}  // namespace mqtt::detail
