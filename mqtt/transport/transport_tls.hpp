// mqtt/transport/transport_tls.hpp: TLS over TCP for the ssl, tls, mqtts, mqtt+ssl and tcps schemes, and the
// handshake that the wss transport runs under its websocket. The broker's certificate is always
// verified against the platform's trusted roots and the URI's host name; there is no client certificate.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "base/error.hpp"
#include "mqtt/transport/broker_uri.hpp"
#include "mqtt/transport/transport.hpp"
#include "mqtt/transport/transport_stream.hpp"

namespace mqtt::detail {

using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A client context that trusts what the platform trusts: the file SSL_CERT_FILE and the directories
// SSL_CERT_DIR name (read through options.getenv), else OpenSSL's default locations. Peer verification on.
std::shared_ptr<boost::asio::ssl::context> make_tls_context(const OpenOptions& options);

// Sends SNI (not for an IP literal), checks the certificate against `host` and runs the client
// handshake within `deadline`. A certificate that does not verify fails with
// "tls: certificate verify failed: <cause>". Only on the io thread; `stream` stays the caller's.
void tls_handshake(TlsSocket& stream, const std::string& host, const Deadline& deadline,
                   std::function<void(rc::Error)> handler);

// Opens the TLS transport: the TCP connection (directly or through the environment's SOCKS5 proxy),
// then the handshake, all within `deadline`. Only on the io thread; the handler runs once.
void open_tls(boost::asio::io_context& io, const BrokerUri& uri, const OpenOptions& options,
              const Deadline& deadline, OpenHandler handler);

}  // namespace mqtt::detail
