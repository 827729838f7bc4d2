#include "mqtt/transport/proxy_env.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "mqtt/transport/uri_parts.hpp"

namespace mqtt::detail {

namespace net = boost::asio;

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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The first of `names` that is set and not empty.
std::optional<std::string> first_env(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

// As split_host_port, but an address with several colons and no brackets is a bare IPv6 address
// without a port: proxy variables and no_proxy entries are written that way.
std::optional<HostPort> split_proxy_host_port(std::string_view text) {
  if (!text.starts_with('[') && text.find(':') != text.rfind(':')) return HostPort{text, {}};
  return split_host_port(text);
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
  auto split = split_proxy_host_port(authority);
  if (!split || split->host.empty()) return std::nullopt;
  if (!split->port.empty() && !all_digits(split->port)) return std::nullopt;
  uri.host = std::string(split->host);
  uri.port = std::string(split->port);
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
    auto split = split_proxy_host_port(entry);
    if (!split) continue;
    if (!split->port.empty() && split->port != port) continue;
    if (auto ip = parse_ip(split->host)) {
      if (host_ip && *ip == *host_ip) return true;
      continue;
    }
    std::string name(split->host);
    if (name.starts_with("*.")) name.erase(0, 1);
    if (name.starts_with(".")) {
      if (host.ends_with(name)) return true;  // subdomains only
      continue;
    }
    if (host == name || host.ends_with("." + name)) return true;
  }
  return false;
}

std::optional<ProxyUri> socks5_proxy_for(std::string_view host, std::string_view port, const EnvLookup& env) {
  // Only the lower-case name switches the proxy on; the upper-case one wins for its address.
  auto trigger = env("all_proxy");
  if (!trigger || trigger->empty()) return std::nullopt;
  auto text = first_env(env, {"ALL_PROXY", "all_proxy"});
  auto proxy = parse_proxy_uri(*text);
  if (!proxy || (proxy->scheme != "socks5" && proxy->scheme != "socks5h")) return std::nullopt;
  if (auto no_proxy = first_env(env, {"NO_PROXY", "no_proxy"});
      no_proxy && bypasses_proxy(*no_proxy, host, port))
    return std::nullopt;
  return proxy;
}

std::optional<ProxyUri> http_proxy_for(bool secure, std::string_view host, std::string_view port,
                                       const EnvLookup& env) {
  auto value =
      secure ? first_env(env, {"HTTPS_PROXY", "https_proxy"}) : first_env(env, {"HTTP_PROXY", "http_proxy"});
  if (!value) return std::nullopt;
  if (lower(host) == "localhost") return std::nullopt;
  if (auto ip = parse_ip(host); ip && ip->is_loopback()) return std::nullopt;
  if (auto no_proxy = first_env(env, {"NO_PROXY", "no_proxy"});
      no_proxy && bypasses_proxy(*no_proxy, host, port))
    return std::nullopt;
  auto proxy = parse_proxy_uri(*value);
  if (!proxy) proxy = parse_proxy_uri("http://" + *value);
  return proxy;
}

}  // namespace mqtt::detail
