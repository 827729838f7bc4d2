#include "mqtt/proxy_http.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <utility>

#include <boost/asio/ip/address.hpp>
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

namespace mqtt::detail {

namespace net = boost::asio;
namespace http = boost::beast::http;

std::optional<std::string> read_env(const OpenOptions& options, const char* name) {
  if (options.getenv) return options.getenv(name);
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> first_env(const OpenOptions& options, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = read_env(options, name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

std::string error_text(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string join_host_port(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2])))
      return std::nullopt;
    out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Splits "host", "host:port", "[v6]" or "[v6]:port"; false when malformed.
bool split_host_port(std::string_view hp, std::string* host, std::string* port) {
  if (!hp.empty() && hp.front() == '[') {
    auto close = hp.find(']');
    if (close == std::string_view::npos) return false;
    *host = std::string(hp.substr(1, close - 1));
    auto rest = hp.substr(close + 1);
    if (rest.empty()) return true;
    if (rest.front() != ':') return false;
    *port = std::string(rest.substr(1));
    return true;
  }
  auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) {
    *host = std::string(hp);
    return true;
  }
  if (hp.find(':') != colon) {  // a bare IPv6 address
    *host = std::string(hp);
    return true;
  }
  *host = std::string(hp.substr(0, colon));
  *port = std::string(hp.substr(colon + 1));
  return true;
}

std::optional<net::ip::address> parse_ip(std::string_view text) {
  boost::system::error_code ec;
  auto address = net::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// True when `ip` lies in the CIDR range "base/bits".
bool in_cidr(const net::ip::address& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto base = parse_ip(cidr.substr(0, slash));
  auto bits_text = cidr.substr(slash + 1);
  if (!base || !all_digits(bits_text) || base->is_v4() != ip.is_v4()) return false;
  int bits = std::stoi(std::string(bits_text));
  auto bytes_of = [](const net::ip::address& a) {
    std::vector<unsigned char> v;
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      v.assign(b.begin(), b.end());
    } else {
      auto b = a.to_v6().to_bytes();
      v.assign(b.begin(), b.end());
    }
    return v;
  };
  auto a = bytes_of(ip), b = bytes_of(*base);
  if (bits < 0 || bits > static_cast<int>(a.size() * 8)) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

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

}  // namespace

std::optional<ProxyUri> parse_proxy_uri(std::string_view text) {
  text = trim(text);
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ProxyUri uri;
  uri.scheme = lower(text.substr(0, sep));
  if (!std::isalpha(static_cast<unsigned char>(uri.scheme[0])) ||
      !std::all_of(uri.scheme.begin(), uri.scheme.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      }))
    return std::nullopt;
  auto rest = text.substr(sep + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  auto at = authority.rfind('@');
  if (at != std::string_view::npos) {
    auto info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    uri.user = percent_decode(info.substr(0, colon));
    if (!uri.user) return std::nullopt;
    if (colon != std::string_view::npos) {
      uri.password = percent_decode(info.substr(colon + 1));
      if (!uri.password) return std::nullopt;
    }
  }
  if (!split_host_port(authority, &uri.host, &uri.port) || uri.host.empty()) return std::nullopt;
  if (!uri.port.empty() && !all_digits(uri.port)) return std::nullopt;
  if (uri.port.empty()) {
    if (uri.scheme == "socks5" || uri.scheme == "socks5h")
      uri.port = "1080";
    else if (uri.scheme == "http")
      uri.port = "80";
    else if (uri.scheme == "https")
      uri.port = "443";
  }
  return uri;
}

bool bypasses_proxy(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  const std::string host = lower(host_in);
  const auto host_ip = parse_ip(host);
  while (!no_proxy.empty()) {
    auto comma = no_proxy.find(',');
    auto entry_text = trim(no_proxy.substr(0, comma));
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    if (entry_text.empty()) continue;
    const std::string entry = lower(entry_text);
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (host_ip && in_cidr(*host_ip, entry)) return true;
      continue;
    }
    if (auto ip = parse_ip(entry)) {  // a bare IPv6 address, or an IPv4 one
      if (host_ip && *ip == *host_ip) return true;
      continue;
    }
    std::string name, entry_port;
    if (!split_host_port(entry, &name, &entry_port)) continue;
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto ip = parse_ip(name)) {
      if (host_ip && *ip == *host_ip) return true;
      continue;
    }
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with(".")) {
      if (host.ends_with(name)) return true;  // subdomains only
      continue;
    }
    if (host == name || host.ends_with("." + name)) return true;
  }
  return false;
}

std::optional<ProxyUri> http_proxy_for(bool secure, const std::string& host, const std::string& port,
                                       const OpenOptions& options) {
  auto value = secure ? first_env(options, {"HTTPS_PROXY", "https_proxy"})
                      : first_env(options, {"HTTP_PROXY", "http_proxy"});
  if (!value) return std::nullopt;
  if (lower(host) == "localhost") return std::nullopt;
  if (auto ip = parse_ip(host); ip && ip->is_loopback()) return std::nullopt;
  if (auto no_proxy = first_env(options, {"NO_PROXY", "no_proxy"});
      no_proxy && bypasses_proxy(*no_proxy, host, port))
    return std::nullopt;
  auto proxy = parse_proxy_uri(*value);
  if (!proxy) proxy = parse_proxy_uri("http://" + *value);
  return proxy;
}

namespace {

// One CONNECT exchange; owns the request, the parser and the buffer until the answer is read.
struct ConnectOp {
  explicit ConnectOp(net::ip::tcp::socket& s) : socket(s) {}
  net::ip::tcp::socket& socket;
  http::request<http::empty_body> request;
  http::response_parser<http::empty_body> parser;
  boost::beast::flat_buffer buffer;
  std::shared_ptr<DeadlineTimer> timer;
  std::string target;
  std::function<void(rc::Error)> handler;

  void finish(const boost::system::error_code& ec) {
    timer->cancel();
    if (timer->expired()) return handler(rc::Error("proxy: CONNECT " + target + ": i/o timeout"));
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
  op->timer = DeadlineTimer::start(socket.get_executor(), deadline, [&socket] {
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
