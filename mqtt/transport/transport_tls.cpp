/*
 * Opens a certificate-verifying TLS client connection over TCP. open_tls builds the context, gets
 * a connected socket from connect_tcp, wraps it and hands it to tls_handshake, which must set the
 * expected server name before the handshake starts. On success the TLS layer moves into a
 * LayerStream that also holds the context. One deadline covers both the connect and the handshake,
 * and a shared TlsOpen keeps the pieces alive between callbacks.
 */
#include "mqtt/transport/transport_tls.hpp"

#include <memory>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>

#include "mqtt/transport/error_text.hpp"
#include "mqtt/transport/tcp_dial.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using net::ip::tcp;

std::shared_ptr<ssl::context> make_tls_context(const OpenOptions& options) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_verify_mode(ssl::verify_peer);
  // The same lookup as OpenSSL's default paths, but through options.getenv so that a caller (a test)
  // can name its own roots without touching the process environment.
  auto file = read_env(options, X509_get_default_cert_file_env());
  auto dir = read_env(options, X509_get_default_cert_dir_env());
  X509_STORE* store = SSL_CTX_get_cert_store(ctx->native_handle());
  const std::string file_path = file ? *file : X509_get_default_cert_file();
  const std::string dir_path = dir ? *dir : X509_get_default_cert_dir();
  // A missing file or directory only means fewer roots: the handshake then reports what it lacks.
  if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
    X509_LOOKUP_load_file(lookup, file_path.c_str(), X509_FILETYPE_PEM);
  if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
    X509_LOOKUP_add_dir(lookup, dir_path.c_str(), X509_FILETYPE_PEM);
  // Failed loads leave entries in OpenSSL's per-thread error queue, where a later TLS call on this
  // thread could take them for its own failure.
  ERR_clear_error();
  return ctx;
}

namespace {

struct HandshakeOp {
  Deadline deadline;
  std::function<void(rc::Error)> handler;
};

}  // namespace

// The error texts of this file reach the user (after "network Error : ") and tests pin them: keep each
// exactly as it is.
void tls_handshake(TlsSocket& stream, const std::string& host, const Deadline& deadline,
                   std::function<void(rc::Error)> handler) {
  // Posted, so that the handler never runs inside tls_handshake, just as when the handshake itself
  // fails.
  auto fail_soon = [&stream](std::function<void(rc::Error)> h, std::string text) {
    net::post(stream.get_executor(), [h = std::move(h), text = std::move(text)] { h(rc::Error(text)); });
  };
  // OpenSSL takes an empty name as no name check at all, so any certificate with a trusted chain
  // would pass.
  if (host.empty())
    return fail_soon(std::move(handler), "tls: no server name to verify the certificate against");
  SSL* native = stream.native_handle();
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  const bool ip_literal = !ec;
  int ok = 1;
  if (ip_literal) {
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
  } else {
    ok = SSL_set_tlsext_host_name(native, host.c_str()) == 1 && SSL_set1_host(native, host.c_str()) == 1;
  }
  if (ok != 1) {
    ERR_clear_error();
    return fail_soon(std::move(handler), "tls: invalid server name " + host);
  }
  auto op = std::make_shared<HandshakeOp>();
  op->handler = std::move(handler);
  op->deadline = deadline;
  // Replaces the guard of the connect step. Closing the socket makes the pending handshake
  // complete with an error, which brings control to the callback below.
  deadline->guard([&stream] {
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  });
  stream.async_handshake(ssl::stream_base::client, [op, &stream](const boost::system::error_code& ec) {
    // Tested before ec: the guard's close shows up as an ordinary socket error, and even a
    // handshake that just succeeded is useless once its socket is closed.
    if (op->deadline->expired()) return op->handler(rc::Error("tls: handshake: i/o timeout"));
    if (!ec) return op->handler(rc::Error());
    // The verify result names the cause better than the handshake's own error.
    const long verify = SSL_get_verify_result(stream.native_handle());
    ERR_clear_error();
    if (verify != X509_V_OK)
      return op->handler(
          rc::Error(std::string("tls: certificate verify failed: ") + X509_verify_cert_error_string(verify)));
    std::string text = ec == ssl::error::stream_truncated ? "EOF" : error_text(ec);
    op->handler(rc::Error("tls: handshake: " + text));
  });
}

namespace {

// Shared by the callbacks of one opening. ctx stands before stream, so it is destroyed after it.
struct TlsOpen {
  std::shared_ptr<ssl::context> ctx;
  std::unique_ptr<TlsSocket> stream;
  OpenHandler handler;
};

}  // namespace

void open_tls(net::io_context& io, const BrokerUri& uri, const OpenOptions& options, const Deadline& deadline,
              OpenHandler handler) {
  auto open = std::make_shared<TlsOpen>();
  open->handler = std::move(handler);
  open->ctx = make_tls_context(options);
  connect_tcp(io, uri.host, uri.port, options, deadline,
              [open, host = uri.host, deadline](rc::Error e, tcp::socket socket) {
                if (e) return open->handler(std::move(e), nullptr);
                // On the heap and owned by open, because the guard and the handshake callback keep
                // a reference to it.
                open->stream = std::make_unique<TlsSocket>(std::move(socket), *open->ctx);
                tls_handshake(*open->stream, host, deadline, [open](rc::Error e) {
                  if (e) {
                    boost::system::error_code ignored;
                    open->stream->lowest_layer().close(ignored);
                    return open->handler(std::move(e), nullptr);
                  }
                  // No operation is pending on the layer now, so it can be moved.
                  auto stream = std::make_unique<LayerStream<TlsSocket>>(std::move(*open->stream),
                                                                         /*linearize=*/true, open->ctx);
                  open->handler(rc::Error(), std::move(stream));
                });
              });
}

}  // namespace mqtt::detail
