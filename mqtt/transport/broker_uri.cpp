#include "mqtt/transport/broker_uri.hpp"

#include <cctype>

#include "mqtt/transport/uri_parts.hpp"

namespace mqtt {

namespace {

using detail::percent_decode;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

bool valid_scheme(std::string_view s) {
  if (s.empty() || !is_alpha(s.front())) return false;
  for (char c : s) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// User information may hold unreserved characters, sub-delimiters, ":" and escapes; anything else
// (blanks, brackets, non-ASCII bytes) makes the URI unusable.
bool valid_userinfo(std::string_view s) {
  static constexpr std::string_view kAllowed = "-._:~!$&'()*+,;=%@";
  for (char c : s) {
    if (!is_alnum(c) && kAllowed.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Host names may hold what URL parsers let through there, escapes and non-ASCII bytes (IDNs);
// blanks and other ASCII punctuation are refused.
bool valid_host_char(char c) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:[]<>\"%";
  return static_cast<unsigned char>(c) >= 0x80 || is_alnum(c) || kAllowed.find(c) != std::string_view::npos;
}

bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Splits "host[:port]" (the host possibly a bracketed IPv6 literal) into `out`.
bool parse_host_port(std::string_view hp, BrokerUri& out) {
  for (char c : hp) {
    if (!valid_host_char(c)) return false;
  }
  auto split = detail::split_host_port(hp);
  if (!split || !all_digits(split->port)) return false;
  auto host = percent_decode(split->host);
  if (!host) return false;
  out.host = std::move(*host);
  out.port = std::string(split->port);
  return true;
}

}  // namespace

std::optional<BrokerUri> parse_broker_uri(std::string_view uri) {
  BrokerUri out;
  if (!uri.empty() && uri.front() == ':') out.text = "127.0.0.1";
  out.text += uri;
  if (out.text.find("://") == std::string::npos) out.text.insert(0, "tcp://");

  std::string_view rest = out.text;
  for (char c : rest) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return std::nullopt;
  }

  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (!percent_decode(rest.substr(hash + 1))) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos || !valid_scheme(rest.substr(0, colon))) return std::nullopt;
  out.scheme = std::string(rest.substr(0, colon));
  for (char& c : out.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  rest = rest.substr(colon + 1);

  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // "scheme:opaque" without an authority parses, but names no host.
  if (!rest.starts_with("//")) return out;
  rest.remove_prefix(2);

  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (!percent_decode(path)) return std::nullopt;
  out.path = std::string(path);

  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    if (!valid_userinfo(info)) return std::nullopt;
    const std::size_t split = info.find(':');
    auto user = percent_decode(info.substr(0, split));
    if (!user) return std::nullopt;
    out.user = std::move(*user);
    if (split != std::string_view::npos) {
      auto password = percent_decode(info.substr(split + 1));
      if (!password) return std::nullopt;
      out.password = std::move(*password);
    }
  }
  if (!parse_host_port(authority, out)) return std::nullopt;
  return out;
}

}  // namespace mqtt
