#include "mqtt/transport/proxy_socks5.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mqtt/transport/error_text.hpp"
#include "mqtt/transport/transport_stream.hpp"
#include "mqtt/transport/uri_parts.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
using net::ip::tcp;

// The error texts of this file reach the user (after "network Error : ") and tests pin them: keep each
// exactly as it is.
namespace {

const char* socks5_reply_text(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown error";
  }
}

// One SOCKS5 exchange: greeting, optional user/password sub-negotiation, CONNECT request, reply.
struct Socks5Op : std::enable_shared_from_this<Socks5Op> {
  Socks5Op(tcp::socket& s, const ProxyUri& p, std::string h, std::string pt, Deadline d,
           std::function<void(rc::Error)> done)
      : socket(s),
        proxy(p),
        host(std::move(h)),
        port(std::move(pt)),
        deadline(std::move(d)),
        handler(std::move(done)) {}
  tcp::socket& socket;
  ProxyUri proxy;
  std::string host, port;
  Deadline deadline;
  std::function<void(rc::Error)> handler;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, 262> in{};

  std::string prefix() const {
    return "socks connect tcp " + join_host_port(proxy.host, proxy.port) + "->" + join_host_port(host, port) +
           ": ";
  }
  void fail(const std::string& reason) {
    handler(rc::Error(prefix() + (deadline->expired() ? "i/o timeout" : reason)));
  }

  // Writes `out`, then reads `n` bytes into `in` and calls `next`.
  template <class Next>
  void exchange(std::size_t n, Next next) {
    auto self = shared_from_this();
    net::async_write(socket, net::buffer(out),
                     [self, n, next](const boost::system::error_code& ec, std::size_t) {
                       if (ec) return self->fail(error_text(ec));
                       self->read(n, next);
                     });
  }
  template <class Next>
  void read(std::size_t n, Next next) {
    auto self = shared_from_this();
    net::async_read(socket, net::buffer(in.data(), n),
                    [self, next](const boost::system::error_code& ec, std::size_t) {
                      if (ec) return self->fail(ec == net::error::eof ? "unexpected EOF" : error_text(ec));
                      next();
                    });
  }

  void start() {
    deadline->guard([weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        boost::system::error_code ignored;
        self->socket.close(ignored);
      }
    });
    const bool with_password = proxy.user.has_value();
    out = with_password ? std::vector<std::uint8_t>{5, 2, 0, 2} : std::vector<std::uint8_t>{5, 1, 0};
    exchange(2, [self = shared_from_this()] { self->on_method(); });
  }

  void on_method() {
    if (in[0] != 5) return fail("unexpected protocol version " + std::to_string(in[0]));
    if (in[1] == 0) return request();
    if (in[1] == 2 && proxy.user) return authenticate();
    if (in[1] == 0xFF) return fail("no acceptable authentication methods");
    fail("unsupported authentication method " + std::to_string(in[1]));
  }

  void authenticate() {
    const std::string& user = *proxy.user;
    const std::string password = proxy.password.value_or("");
    if (user.empty() || user.size() > 255 || password.size() > 255) return fail("invalid username/password");
    out = {1, static_cast<std::uint8_t>(user.size())};
    out.insert(out.end(), user.begin(), user.end());
    out.push_back(static_cast<std::uint8_t>(password.size()));
    out.insert(out.end(), password.begin(), password.end());
    exchange(2, [self = shared_from_this()] {
      if (self->in[1] != 0) return self->fail("username/password authentication failed");
      self->request();
    });
  }

  void request() {
    out = {5, 1, 0};
    boost::system::error_code ec;
    auto address = net::ip::make_address(host, ec);
    if (!ec && address.is_v4()) {
      out.push_back(1);
      auto b = address.to_v4().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else if (!ec) {
      out.push_back(4);
      auto b = address.to_v6().to_bytes();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      if (host.size() > 255) return fail("host name too long");
      out.push_back(3);
      out.push_back(static_cast<std::uint8_t>(host.size()));
      out.insert(out.end(), host.begin(), host.end());
    }
    const int p = std::stoi(port);
    out.push_back(static_cast<std::uint8_t>(p >> 8));
    out.push_back(static_cast<std::uint8_t>(p & 0xFF));
    exchange(5, [self = shared_from_this()] { self->on_reply(); });
  }

  void on_reply() {
    if (in[0] != 5) return fail("unexpected protocol version " + std::to_string(in[0]));
    if (in[1] != 0) return fail(socks5_reply_text(in[1]));
    // Five bytes are in: VER REP RSV ATYP and the first byte of the bound address.
    std::size_t rest = 0;
    switch (in[3]) {
      case 1:
        rest = 4 - 1 + 2;
        break;
      case 4:
        rest = 16 - 1 + 2;
        break;
      case 3:
        rest = in[4] + 2u;
        break;
      default:
        return fail("unknown address type " + std::to_string(in[3]));
    }
    read(rest, [self = shared_from_this()] { self->handler(rc::Error()); });
  }
};

}  // namespace

void socks5_handshake(tcp::socket& socket, const ProxyUri& proxy, const std::string& host,
                      const std::string& port, const Deadline& deadline,
                      std::function<void(rc::Error)> handler) {
  if (!valid_port(port)) {
    net::post(socket.get_executor(), [handler = std::move(handler), host, port] {
      handler(rc::Error("dial tcp: address " + join_host_port(host, port) + ": invalid port"));
    });
    return;
  }
  std::make_shared<Socks5Op>(socket, proxy, host, port, deadline, std::move(handler))->start();
}

}  // namespace mqtt::detail
