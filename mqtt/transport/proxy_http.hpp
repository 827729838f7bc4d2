// mqtt/transport/proxy_http.hpp: the HTTP CONNECT tunnel that the websocket transport opens through the proxy
// that http_proxy_for() (mqtt/proxy_env.hpp) chose.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "mqtt/transport/proxy_env.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

// Asks the HTTP proxy that `socket` is connected to for a tunnel to host:port (CONNECT, with Basic
// credentials when the proxy URI has a user) and reads its answer; the error names the refusal. The
// socket stays open and owned by the caller; `deadline` closes it. Only on the io thread.
void http_connect(boost::asio::ip::tcp::socket& socket, const ProxyUri& proxy, const std::string& host,
                  const std::string& port, const Deadline& deadline, std::function<void(rc::Error)> handler);

}  // namespace mqtt::detail
