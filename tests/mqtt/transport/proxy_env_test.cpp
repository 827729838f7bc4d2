// The proxy variables read as a pure unit: the proxy URI, the no_proxy matcher, and which proxy the
// environment chooses for the TCP/TLS schemes (SOCKS5) and for websockets (HTTP). The transport tests
// check that a connection really goes through the proxy chosen here.
#include "mqtt/transport/proxy_env.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace {

using Env = std::map<std::string, std::string>;

mqtt::detail::EnvLookup lookup(const Env& env) {
  return [&env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// A chosen proxy in one line: scheme|user|password|host|port (absent user or password: "-").
std::string describe(const std::optional<mqtt::detail::ProxyUri>& p) {
  if (!p) return "direct";
  return p->scheme + "|" + p->user.value_or("-") + "|" + p->password.value_or("-") + "|" + p->host + "|" +
         p->port;
}

// The no_proxy matcher, shared by the SOCKS5 and HTTP proxies.
TEST(NoProxy, Matching) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool want;
  };
  const Case cases[] = {
      {"", "broker", "1883", false},
      {"*", "anything.example", "1883", true},
      {"broker", "broker", "1883", true},
      {"broker", "BROKER", "1883", true},
      {"example.com", "mq.example.com", "1883", true},  // a plain name covers its subdomains
      {"example.com", "badexample.com", "1883", false},
      {".example.com", "example.com", "1883", false},  // a leading dot: subdomains only
      {".example.com", "mq.example.com", "1883", true},
      {"*.example.com", "mq.example.com", "1883", true},
      {"other, example.com ,", "example.com", "1883", true},  // blanks and empty entries
      {"broker:8883", "broker", "1883", false},               // a port must match too
      {"broker:8883", "broker", "8883", true},
      {"10.0.0.0/8", "10.1.2.3", "1883", true},
      {"10.0.0.0/8", "11.1.2.3", "1883", false},
      {"10.0.0.0/8", "ten.example", "1883", false},
      {"192.168.1.10", "192.168.1.10", "1883", true},
      {"::1", "::1", "1883", true},
      {"[::1]:1883", "::1", "1883", true},
      {"fd00::/8", "fd00::2", "1883", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + c.port);
    EXPECT_EQ(mqtt::detail::bypasses_proxy(c.list, c.host, c.port), c.want);
  }
}

TEST(ProxyUri, Parsing) {
  auto p = mqtt::detail::parse_proxy_uri("SOCKS5H://us%3Aer:pa%40ss@[::1]");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->scheme, "socks5h");
  EXPECT_EQ(p->user, "us:er");
  EXPECT_EQ(p->password, "pa@ss");
  EXPECT_EQ(p->host, "::1");
  EXPECT_EQ(p->port, "1080");
  EXPECT_EQ(mqtt::detail::parse_proxy_uri("http://proxy")->port, "80");
  for (const char* bad :
       {"proxy:1080", "socks5://", "socks5://host:port", "socks5://[::1", "socks5://u%zz@h"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(mqtt::detail::parse_proxy_uri(bad));
  }
}

TEST(ProxyEnv, Socks5ForTheTcpSchemes) {
  struct Case {
    const char* name;
    Env env;
    const char* host;
    std::string want;
  };
  const Case cases[] = {
      {"no variable", {}, "broker", "direct"},
      {"all_proxy, default port", {{"all_proxy", "socks5://proxy"}}, "broker", "socks5|-|-|proxy|1080"},
      {"socks5h with a login, decoded",
       {{"all_proxy", "socks5h://rc%20user:p%40ss@proxy:9050"}},
       "broker",
       "socks5h|rc user|p@ss|proxy|9050"},
      {"ALL_PROXY alone does not switch the proxy on", {{"ALL_PROXY", "socks5://proxy"}}, "broker", "direct"},
      {"an empty all_proxy does not either",
       {{"all_proxy", ""}, {"ALL_PROXY", "socks5://proxy"}},
       "broker",
       "direct"},
      {"ALL_PROXY names the proxy once all_proxy is set",
       {{"all_proxy", "socks5://lower"}, {"ALL_PROXY", "socks5://upper"}},
       "broker",
       "socks5|-|-|upper|1080"},
      {"an empty ALL_PROXY leaves all_proxy",
       {{"all_proxy", "socks5://lower"}, {"ALL_PROXY", ""}},
       "broker",
       "socks5|-|-|lower|1080"},
      {"not a SOCKS5 proxy", {{"all_proxy", "http://proxy:3128"}}, "broker", "direct"},
      {"a proxy URI that does not parse", {{"all_proxy", "proxy:1080"}}, "broker", "direct"},
      {"NO_PROXY covers the host",
       {{"all_proxy", "socks5://proxy"}, {"NO_PROXY", "example.com, broker"}},
       "broker",
       "direct"},
      {"NO_PROXY wins over no_proxy",
       {{"all_proxy", "socks5://proxy"}, {"NO_PROXY", "other"}, {"no_proxy", "*"}},
       "broker",
       "socks5|-|-|proxy|1080"},
      {"no_proxy when NO_PROXY is unset",
       {{"all_proxy", "socks5://proxy"}, {"no_proxy", "*"}},
       "broker",
       "direct"},
      {"no_proxy when NO_PROXY is empty",
       {{"all_proxy", "socks5://proxy"}, {"NO_PROXY", ""}, {"no_proxy", "broker"}},
       "broker",
       "direct"},
      {"loopback is not special for SOCKS5",
       {{"all_proxy", "socks5://proxy"}},
       "127.0.0.1",
       "socks5|-|-|proxy|1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(mqtt::detail::socks5_proxy_for(c.host, "1883", lookup(c.env))), c.want);
  }
}

TEST(ProxyEnv, HttpForWebsockets) {
  struct Case {
    const char* name;
    Env env;
    bool secure;
    const char* host;
    std::string want;
  };
  const Case cases[] = {
      {"no variable", {}, false, "broker", "direct"},
      {"http_proxy for ws", {{"http_proxy", "http://proxy:3128"}}, false, "broker", "http|-|-|proxy|3128"},
      {"HTTP_PROXY wins",
       {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://rc:secret@upper"}},
       false,
       "broker",
       "http|rc|secret|upper|80"},
      {"an empty HTTP_PROXY leaves http_proxy",
       {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", ""}},
       false,
       "broker",
       "http|-|-|lower|1"},
      {"no scheme means http", {{"http_proxy", "proxy:3128"}}, false, "broker", "http|-|-|proxy|3128"},
      {"https_proxy for wss",
       {{"https_proxy", "https://secure"}, {"http_proxy", "http://plain:1"}},
       true,
       "broker",
       "https|-|-|secure|443"},
      {"HTTPS_PROXY wins",
       {{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:2"}},
       true,
       "broker",
       "http|-|-|upper|2"},
      {"ws does not use https_proxy", {{"https_proxy", "http://proxy:1"}}, false, "broker", "direct"},
      {"wss does not use http_proxy", {{"http_proxy", "http://proxy:1"}}, true, "broker", "direct"},
      {"websockets ignore all_proxy", {{"all_proxy", "socks5://proxy"}}, false, "broker", "direct"},
      {"another scheme is returned for the transport to judge",
       {{"http_proxy", "socks5://proxy"}},
       false,
       "broker",
       "socks5|-|-|proxy|1080"},
      {"localhost is reached directly", {{"http_proxy", "http://proxy:1"}}, false, "LocalHost", "direct"},
      {"so is an IPv4 loopback address", {{"http_proxy", "http://proxy:1"}}, false, "127.1.2.3", "direct"},
      {"and the IPv6 one", {{"https_proxy", "http://proxy:1"}}, true, "::1", "direct"},
      {"NO_PROXY covers the host",
       {{"http_proxy", "http://proxy:1"}, {"NO_PROXY", ".example.com"}},
       false,
       "mq.example.com",
       "direct"},
      {"no_proxy when NO_PROXY is unset",
       {{"http_proxy", "http://proxy:1"}, {"no_proxy", "10.0.0.0/8"}},
       false,
       "10.1.2.3",
       "direct"},
      {"a value that parses neither as it is nor after http://",
       {{"http_proxy", "[::1"}},
       false,
       "broker",
       "direct"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(mqtt::detail::http_proxy_for(c.secure, c.host, "8080", lookup(c.env))), c.want);
  }
}

}  // namespace
