// The transports against a real mosquitto (TCP, TLS, websockets, websockets over TLS, a unix socket) and
// against small peers of this file: SOCKS5 and HTTP CONNECT proxies that record what they were asked, a
// websocket server that checks the handshake and splits packets across frames, a silent listener.
// Everything runs on one io_context in the test thread; only mosquitto is another process.
#include "mqtt/transport/transport.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>  // before Asio's coroutine support, which uses std::exchange
#include <vector>

#include <gtest/gtest.h>
// Sanitizer builds only: Beast 1.74's parser trips a false maybe-uninitialized warning, and g++ 12 takes
// the frames of Asio 1.74's coroutines, which have their own operator new/delete, for mismatched ones.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <boost/asio.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "mqtt/client/client.hpp"
#include "mqtt/codec/packet.hpp"
#include "mqtt/transport/broker_uri.hpp"
#include "mqtt/transport/transport_stream.hpp"
#include "mqtt/transport/transport_tls.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_certs.hpp"

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace fs = std::filesystem;
using net::ip::tcp;
using Env = std::map<std::string, std::string>;
using testsupport::FreePort;

// ---- mosquitto with one listener per transport.

struct Broker {
  std::uint16_t tcp = 0, tls = 0, ws = 0, wss = 0, wrong_name = 0;
  std::string socket;
  std::unique_ptr<testsupport::Mosquitto> process;

  std::string start(const testsupport::Pki& pki) {
    tls = FreePort(), ws = FreePort(), wss = FreePort(), wrong_name = FreePort();
    auto tls_files = [](const fs::path& cert, const fs::path& key) {
      return "certfile " + cert.string() + "\nkeyfile " + key.string() + "\n";
    };
    testsupport::MosquittoOptions options;
    options.extra_config = "listener " + std::to_string(tls) + " 127.0.0.1\n" +
                           tls_files(pki.server_cert, pki.server_key) + "listener " + std::to_string(ws) +
                           " 127.0.0.1\nprotocol websockets\n" + "listener " + std::to_string(wss) +
                           " 127.0.0.1\nprotocol websockets\n" + tls_files(pki.server_cert, pki.server_key) +
                           "listener " + std::to_string(wrong_name) + " 127.0.0.1\n" +
                           tls_files(pki.wrong_cert, pki.wrong_key) + "listener 0 {dir}/mqtt.sock\n";
    options.ready_ports = {tls, ws, wss, wrong_name};
    options.ready_unix_sockets = {"{dir}/mqtt.sock"};
    process = std::make_unique<testsupport::Mosquitto>(options);
    if (!process->ok()) return process->error();
    tcp = process->port();
    socket = process->dir() + "/mqtt.sock";
    return "";
  }
};

// ---- Driving the io_context from the test thread.

template <class Done>
bool run_until(net::io_context& io, Done done, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(20ms);
  }
  return true;
}

mqtt::OpenOptions options_with(Env env, std::chrono::milliseconds timeout = 10s) {
  mqtt::OpenOptions o;
  o.connect_timeout = timeout;
  o.getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return o;
}

struct Opened {
  rc::Error error;
  std::unique_ptr<mqtt::Stream> stream;
};

Opened open(net::io_context& io, const std::string& text, const mqtt::OpenOptions& options) {
  auto uri = mqtt::parse_broker_uri(text);
  if (!uri) return {rc::Error("the URI does not parse"), nullptr};
  Opened out;
  bool done = false;
  mqtt::open_stream(io, *uri, options, [&](rc::Error e, std::unique_ptr<mqtt::Stream> s) {
    out = {std::move(e), std::move(s)};
    done = true;
  });
  if (!run_until(
          io, [&] { return done; }, 30s))
    return {rc::Error("open_stream never completed"), nullptr};
  return out;
}

struct Packet {
  mqtt::packet::FixedHeader header;
  mqtt::packet::Bytes body;
};

// Writes and reads whole MQTT packets over a Stream.
class Wire {
 public:
  Wire(net::io_context& io, mqtt::Stream& s) : io_(io), stream_(s) {}

  // One gathered write of all `parts`.
  bool send(std::vector<std::string_view> parts) {
    std::vector<net::const_buffer> buffers;
    for (auto p : parts) buffers.emplace_back(p.data(), p.size());
    bool done = false;
    boost::system::error_code error;
    stream_.async_write(buffers, [&](const boost::system::error_code& ec, std::size_t) {
      error = ec;
      done = true;
    });
    return run_until(io_, [&] { return done; }) && !error;
  }
  bool send(const mqtt::packet::Bytes& b) { return send({as_view(b)}); }

  std::optional<Packet> receive() {
    for (;;) {
      mqtt::packet::FixedHeader h;
      if (mqtt::packet::read_fixed_header(in_, &h) == mqtt::packet::HeaderStatus::kComplete &&
          in_.size() >= h.header_size + h.remaining_length) {
        Packet p{h, {in_.begin() + h.header_size, in_.begin() + h.header_size + h.remaining_length}};
        in_.erase(in_.begin(), in_.begin() + h.header_size + h.remaining_length);
        return p;
      }
      std::uint8_t chunk[8192];
      bool done = false;
      boost::system::error_code error;
      std::size_t n = 0;
      stream_.async_read_some(net::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t got) {
        error = ec, n = got, done = true;
      });
      if (!run_until(io_, [&] { return done; }) || error) return std::nullopt;
      EXPECT_GT(n, 0u) << "a read must hand out at least one byte";
      in_.insert(in_.end(), chunk, chunk + n);
    }
  }

  static std::string_view as_view(const mqtt::packet::Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
  }

 private:
  net::io_context& io_;
  mqtt::Stream& stream_;
  mqtt::packet::Bytes in_;
};

// CONNECT/CONNACK, SUBSCRIBE/SUBACK, then a small and a large PUBLISH come back through the broker. The
// large one spans TLS records and the broker's websocket reads; the publishes go out as gathered
// writes. (Not larger: mosquitto's websocket listener takes about 40 KB/s.)
void expect_round_trip(net::io_context& io, mqtt::Stream& stream, std::string topic) {
  namespace p = mqtt::packet;
  // The case names make the topics; "+" and "#" would be wildcards there.
  for (char& ch : topic)
    if (ch == '+' || ch == '#' || ch == ' ') ch = '-';
  Wire wire(io, stream);
  p::Bytes out;
  p::encode_connect({.level = 4, .clean_session = true, .keep_alive = 30, .client_id = topic}, out);
  ASSERT_TRUE(wire.send(out));
  auto connack = wire.receive();
  ASSERT_TRUE(connack);
  ASSERT_EQ(connack->header.type(), p::Type::kConnack);
  EXPECT_EQ(p::decode_connack(connack->header, connack->body)->return_code, 0);

  out.clear();
  p::encode_subscribe({.packet_id = 1, .filters = {{topic, 0}}}, out);
  ASSERT_TRUE(wire.send(out));
  auto suback = wire.receive();
  ASSERT_TRUE(suback);
  ASSERT_EQ(suback->header.type(), p::Type::kSuback);

  for (std::string payload : {std::string("steering 0.25"), std::string(40'000, 'x')}) {
    payload.back() = '!';
    out.clear();
    p::Publish publish{.topic = topic, .payload = payload};
    p::encode_publish_head(publish, out);
    ASSERT_TRUE(wire.send({Wire::as_view(out), payload}));
    auto got = wire.receive();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->header.type(), p::Type::kPublish);
    auto decoded = p::decode_publish(got->header, got->body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->topic, topic);
    EXPECT_EQ(decoded->payload.size(), payload.size());
    EXPECT_TRUE(decoded->payload == payload);
  }
}

// ---- Small peers of this file.

// Relays bytes both ways between two sockets until either side ends.
net::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
  std::array<char, 16384> buf;
  try {
    for (;;) {
      std::size_t n = co_await from.async_read_some(net::buffer(buf), net::use_awaitable);
      co_await net::async_write(to, net::buffer(buf.data(), n), net::use_awaitable);
    }
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  from.close(ignored);
  to.close(ignored);
}

void relay(tcp::socket a, tcp::socket b) {
  auto pair = std::make_shared<std::pair<tcp::socket, tcp::socket>>(std::move(a), std::move(b));
  auto ex = pair->first.get_executor();
  net::co_spawn(
      ex, [pair]() -> net::awaitable<void> { co_await pump(pair->first, pair->second); }, net::detached);
  net::co_spawn(
      ex, [pair]() -> net::awaitable<void> { co_await pump(pair->second, pair->first); }, net::detached);
}

// What a proxy was asked.
struct ProxyLog {
  int connections = 0;
  std::vector<std::string> targets;      // "host:port" as requested
  std::vector<std::string> credentials;  // "user:password" (SOCKS5) or the Proxy-Authorization value
};

// A test proxy: any requested host is reached at 127.0.0.1 on the requested port, so a name that only
// the proxy "resolves" (broker.invalid) shows that the proxy was used.
class TestProxy {
 public:
  // kSocks5Stalling answers the SOCKS5 greeting, then reads what it is sent and answers nothing more.
  enum class Kind { kSocks5, kSocks5Stalling, kHttp };
  TestProxy(net::io_context& io, Kind kind, std::optional<std::string> required_credentials = std::nullopt)
      : acceptor_(io, tcp::endpoint(net::ip::address_v4::loopback(), 0)),
        kind_(kind),
        required_(std::move(required_credentials)) {
    net::co_spawn(io, accept_loop(), net::detached);
  }
  ~TestProxy() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  const ProxyLog& log() const { return *log_; }

 private:
  net::awaitable<void> accept_loop() {
    auto log = log_;
    for (;;) {
      tcp::socket s = co_await acceptor_.async_accept(net::use_awaitable);
      ++log->connections;
      auto ex = s.get_executor();
      if (kind_ != Kind::kHttp)
        net::co_spawn(ex, socks5(std::move(s), log, required_, kind_ == Kind::kSocks5Stalling),
                      net::detached);
      else
        net::co_spawn(ex, http_connect(std::move(s), log, required_), net::detached);
    }
  }

  static net::awaitable<void> connect_and_relay(tcp::socket client, std::uint16_t port,
                                                std::vector<std::uint8_t> ok_reply) {
    tcp::socket upstream(client.get_executor());
    co_await upstream.async_connect(tcp::endpoint(net::ip::address_v4::loopback(), port), net::use_awaitable);
    co_await net::async_write(client, net::buffer(ok_reply), net::use_awaitable);
    relay(std::move(client), std::move(upstream));
  }

  static net::awaitable<void> socks5(tcp::socket s, std::shared_ptr<ProxyLog> log,
                                     std::optional<std::string> required, bool stall) {
    std::array<std::uint8_t, 300> storage;  // not a C array: g++ 12 cannot keep one in a coroutine frame
    std::uint8_t* b = storage.data();
    co_await net::async_read(s, net::buffer(b, 2), net::use_awaitable);
    const std::size_t methods = b[1];
    co_await net::async_read(s, net::buffer(b, methods), net::use_awaitable);
    const std::uint8_t method = required ? 2 : 0;
    if (std::find(b, b + methods, method) == b + methods) {
      std::array<std::uint8_t, 2> refuse = {5, 0xFF};
      co_await net::async_write(s, net::buffer(refuse), net::use_awaitable);
      co_return;
    }
    std::array<std::uint8_t, 2> choice = {5, method};
    co_await net::async_write(s, net::buffer(choice), net::use_awaitable);
    while (stall) co_await s.async_read_some(net::buffer(storage), net::use_awaitable);  // until closed
    if (method == 2) {
      co_await net::async_read(s, net::buffer(b, 2), net::use_awaitable);
      std::string user(b[1], '\0');
      co_await net::async_read(s, net::buffer(user), net::use_awaitable);
      co_await net::async_read(s, net::buffer(b, 1), net::use_awaitable);
      std::string password(b[0], '\0');
      co_await net::async_read(s, net::buffer(password), net::use_awaitable);
      log->credentials.push_back(user + ":" + password);
      std::array<std::uint8_t, 2> status = {
          1, static_cast<std::uint8_t>(user + ":" + password == *required ? 0 : 1)};
      co_await net::async_write(s, net::buffer(status), net::use_awaitable);
      if (status[1] != 0) co_return;
    }
    co_await net::async_read(s, net::buffer(b, 4), net::use_awaitable);
    std::string host;
    if (b[3] == 3) {
      co_await net::async_read(s, net::buffer(b, 1), net::use_awaitable);
      host.resize(b[0]);
      co_await net::async_read(s, net::buffer(host), net::use_awaitable);
    } else if (b[3] == 1) {
      net::ip::address_v4::bytes_type v4;
      co_await net::async_read(s, net::buffer(v4), net::use_awaitable);
      host = net::ip::address_v4(v4).to_string();
    } else {
      co_return;
    }
    co_await net::async_read(s, net::buffer(b, 2), net::use_awaitable);
    const std::uint16_t port = static_cast<std::uint16_t>(b[0] << 8 | b[1]);
    log->targets.push_back(host + ":" + std::to_string(port));
    std::vector<std::uint8_t> reply = {5, 0, 0, 1, 127, 0, 0, 1, b[0], b[1]};
    co_await connect_and_relay(std::move(s), port, std::move(reply));
  }

  static net::awaitable<void> http_connect(tcp::socket s, std::shared_ptr<ProxyLog> log,
                                           std::optional<std::string> required) {
    beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    co_await http::async_read_header(s, buffer, parser, net::use_awaitable);
    const auto& request = parser.get();
    std::string target(request.target());
    log->targets.push_back(target);
    std::string auth(request[http::field::proxy_authorization]);
    if (!auth.empty()) log->credentials.push_back(auth);
    if (request.method() != http::verb::connect || (required && auth != *required)) {
      std::string refusal = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
      co_await net::async_write(s, net::buffer(refusal), net::use_awaitable);
      co_return;
    }
    const auto colon = target.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(target.substr(colon + 1)));
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    std::vector<std::uint8_t> reply(ok.begin(), ok.end());
    co_await connect_and_relay(std::move(s), port, std::move(reply));
  }

  tcp::acceptor acceptor_;
  Kind kind_;
  std::optional<std::string> required_;
  std::shared_ptr<ProxyLog> log_ = std::make_shared<ProxyLog>();
};

// Accepts connections and never says a word: handshakes must give up at the connect time-out.
class SilentListener {
 public:
  explicit SilentListener(net::io_context& io)
      : acceptor_(io, tcp::endpoint(net::ip::address_v4::loopback(), 0)) {
    net::co_spawn(io, loop(), net::detached);
  }
  ~SilentListener() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  net::awaitable<void> loop() {
    for (;;) held_.push_back(co_await acceptor_.async_accept(net::use_awaitable));
  }
  tcp::acceptor acceptor_;
  std::vector<tcp::socket> held_;
};

// ---- The suite: one mosquitto and one set of certificates for all tests.

class TransportTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/rc-transport-XXXXXX";
    const char* made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = new fs::path(made);
    pki_ = new testsupport::Pki(testsupport::make_pki(*dir_));
    broker_ = new Broker;
    const std::string error = broker_->start(*pki_);
    ASSERT_EQ(error, "") << "mosquitto did not start";
  }
  static void TearDownTestSuite() {
    delete broker_;  // kills and reaps mosquitto
    broker_ = nullptr;
    std::error_code ignored;
    if (dir_) fs::remove_all(*dir_, ignored);
    delete pki_;
    delete dir_;
    pki_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(broker_ && broker_->process && broker_->process->ok()) << "no broker"; }

  // Trust exactly our test CA, whatever the machine trusts.
  static Env trust_test_ca() {
    return {{"SSL_CERT_FILE", pki_->ca.string()}, {"SSL_CERT_DIR", pki_->empty_dir.string()}};
  }
  static std::string port(std::uint16_t p) { return std::to_string(p); }

  net::io_context io_;
  static fs::path* dir_;
  static testsupport::Pki* pki_;
  static Broker* broker_;
};
fs::path* TransportTest::dir_ = nullptr;
testsupport::Pki* TransportTest::pki_ = nullptr;
Broker* TransportTest::broker_ = nullptr;

TEST_F(TransportTest, EverySchemeCarriesARoundTripThroughMosquitto) {
  const auto& b = *broker_;
  struct Case {
    const char* name;
    std::string uri;
  };
  const Case cases[] = {
      {"tcp", "tcp://127.0.0.1:" + port(b.tcp)},
      {"mqtt in capitals", "MQTT://localhost:" + port(b.tcp)},
      {"ssl by name", "ssl://localhost:" + port(b.tls)},
      {"tls by IP address", "tls://127.0.0.1:" + port(b.tls)},
      {"mqtts", "mqtts://localhost:" + port(b.tls)},
      {"mqtt+ssl", "mqtt+ssl://localhost:" + port(b.tls)},
      {"tcps in capitals", "TCPS://localhost:" + port(b.tls)},
      {"ws", "ws://127.0.0.1:" + port(b.ws)},
      {"ws with path and query, in capitals", "WS://localhost:" + port(b.ws) + "/mqtt?client=test"},
      {"wss", "wss://localhost:" + port(b.wss) + "/mqtt"},
      {"unix, absolute path", "unix://" + b.socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(io_, c.uri, options_with(trust_test_ca()));
    ASSERT_FALSE(opened.error) << opened.error.message();
    ASSERT_TRUE(opened.stream);
    expect_round_trip(io_, *opened.stream, std::string("transport/") + c.name);
  }
}

TEST_F(TransportTest, UnixSocketNamedByTheHostPart) {
  // "unix://mqtt.sock": the host part is the path, here relative to the working directory.
  const fs::path before = fs::current_path();
  fs::current_path(broker_->process->dir());
  auto opened = open(io_, "unix://mqtt.sock", options_with({}));
  fs::current_path(before);
  ASSERT_FALSE(opened.error) << opened.error.message();
  expect_round_trip(io_, *opened.stream, "transport/unix-host");
}

TEST_F(TransportTest, TlsTrustComesFromTheProcessEnvironmentByDefault) {
  // No getenv injected: OpenSSL's own variable decides, as it does for every program on the machine.
  const char* saved = std::getenv("SSL_CERT_FILE");
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("SSL_CERT_FILE", pki_->ca.c_str(), 1);
  mqtt::OpenOptions options;
  auto trusted = open(io_, "ssl://localhost:" + port(broker_->tls), options);
  setenv("SSL_CERT_FILE", pki_->other_ca.c_str(), 1);
  auto untrusted = open(io_, "ssl://localhost:" + port(broker_->tls), options);
  if (old)
    setenv("SSL_CERT_FILE", old->c_str(), 1);
  else
    unsetenv("SSL_CERT_FILE");
  EXPECT_FALSE(trusted.error) << trusted.error.message();
  EXPECT_TRUE(untrusted.error);
}

TEST_F(TransportTest, FailuresNameTheirCause) {
  const auto& b = *broker_;
  SilentListener silent(io_);
  const testsupport::RefusingPort refusing;
  const std::uint16_t closed = refusing.port();
  Env untrusted = {{"SSL_CERT_FILE", pki_->other_ca.string()}, {"SSL_CERT_DIR", pki_->empty_dir.string()}};
  struct Case {
    const char* name;
    std::string uri;
    Env env;
    std::string want;  // the whole error text, or its beginning when it ends with "..."
  };
  const Case cases[] = {
      {"untrusted CA", "ssl://localhost:" + port(b.tls), untrusted,
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"untrusted CA under wss", "wss://localhost:" + port(b.wss), untrusted,
       "tls: certificate verify failed: unable to get local issuer certificate"},
      {"certificate for another name", "ssl://localhost:" + port(b.wrong_name), trust_test_ca(),
       "tls: certificate verify failed: hostname mismatch"},
      {"certificate for another address", "mqtts://127.0.0.1:" + port(b.wrong_name), trust_test_ca(),
       "tls: certificate verify failed: IP address mismatch"},
      {"TLS to a plain MQTT listener", "ssl://localhost:" + port(b.tcp), trust_test_ca(),
       "tls: handshake: ..."},
      {"websocket to a plain MQTT listener", "ws://localhost:" + port(b.tcp), {}, "websocket: ..."},
      {"nothing listening, ws",
       "ws://127.0.0.1:" + port(closed),
       {},
       "dial tcp 127.0.0.1:" + port(closed) + ": connect: connection refused"},
      {"nothing listening, ssl",
       "ssl://127.0.0.1:" + port(closed),
       {},
       "dial tcp 127.0.0.1:" + port(closed) + ": connect: connection refused"},
      {"no port", "ssl://localhost", {}, "dial tcp: address localhost: missing port in address"},
      {"no socket file",
       "unix://" + (*dir_ / "missing.sock").string(),
       {},
       "dial unix " + (*dir_ / "missing.sock").string() + ": connect: no such file or directory"},
      {"unknown scheme", "gopher://127.0.0.1:" + port(b.tcp), {}, "unknown protocol"},
      {"unknown scheme in capitals", "HTTP://127.0.0.1:" + port(b.tcp), {}, "unknown protocol"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open(io_, c.uri, options_with(c.env));
    ASSERT_TRUE(opened.error);
    EXPECT_FALSE(opened.stream);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(opened.error.message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << opened.error.message();
    } else {
      EXPECT_EQ(opened.error.message(), c.want);
    }
  }
}

// Every step of an opening, through a proxy too, ends within the one connect time-out.
TEST_F(TransportTest, HandshakesGiveUpAtTheConnectTimeout) {
  SilentListener silent(io_);
  TestProxy socks(io_, TestProxy::Kind::kSocks5);
  TestProxy stalling(io_, TestProxy::Kind::kSocks5Stalling);
  const std::string silent_socks = "socks5://127.0.0.1:" + port(silent.port());
  const std::string via_silent = "socks connect tcp 127.0.0.1:" + port(silent.port()) + "->";
  const std::string target = "broker.invalid:" + port(silent.port());  // the proxies "resolve" it
  struct Case {
    const char* name;
    std::string uri;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"tls", "ssl://localhost:" + port(silent.port()), {}, "tls: handshake: i/o timeout"},
      {"websocket", "ws://localhost:" + port(silent.port()), {}, "websocket: handshake: i/o timeout"},
      {"tls under a websocket", "wss://localhost:" + port(silent.port()), {}, "tls: handshake: i/o timeout"},
      {"a SOCKS5 proxy that does not answer the greeting",
       "tcp://" + target,
       {{"all_proxy", silent_socks}},
       via_silent + target + ": i/o timeout"},
      {"the same under TLS",
       "ssl://" + target,
       {{"all_proxy", silent_socks}},
       via_silent + target + ": i/o timeout"},
      {"the same under a websocket",
       "ws://" + target,
       {{"http_proxy", silent_socks}},
       via_silent + target + ": i/o timeout"},
      {"a SOCKS5 proxy that does not answer the CONNECT",
       "tcp://" + target,
       {{"all_proxy", "socks5://127.0.0.1:" + port(stalling.port())}},
       "socks connect tcp 127.0.0.1:" + port(stalling.port()) + "->" + target + ": i/o timeout"},
      {"tls through a SOCKS5 proxy to a silent server",
       "ssl://" + target,
       {{"all_proxy", "socks5://127.0.0.1:" + port(socks.port())}},
       "tls: handshake: i/o timeout"},
      {"a websocket through a SOCKS5 proxy to a silent server",
       "ws://" + target,
       {{"http_proxy", "socks5://127.0.0.1:" + port(socks.port())}},
       "websocket: handshake: i/o timeout"},
      {"an HTTP proxy that does not answer",
       "ws://" + target,
       {{"http_proxy", "http://127.0.0.1:" + port(silent.port())}},
       "proxy: CONNECT " + target + ": i/o timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env = c.env;
    env.merge(trust_test_ca());
    auto opened = open(io_, c.uri, options_with(env, 300ms));
    EXPECT_EQ(opened.error.message(), c.want);
  }
  EXPECT_EQ(stalling.log().connections, 1);
}

TEST_F(TransportTest, Socks5ProxyFromTheEnvironment) {
  const auto& b = *broker_;
  TestProxy open_proxy(io_, TestProxy::Kind::kSocks5);
  TestProxy guarded(io_, TestProxy::Kind::kSocks5, "rc user:p@ss:word");
  const std::string plain = "socks5://127.0.0.1:" + port(open_proxy.port());
  const std::string with_login = "socks5h://rc%20user:p%40ss:word@127.0.0.1:" + port(guarded.port());
  const std::string bad_login = "socks5h://rc%20user:nope@127.0.0.1:" + port(guarded.port());
  auto with_trust = [](Env env) {
    env.merge(trust_test_ca());
    return env;
  };
  struct Case {
    const char* name;
    std::string uri;
    Env env;
    const TestProxy* proxy;  // the proxy that must have carried the connection, or none
    std::string target;      // what it was asked for
    std::string want_error;
  };
  const Case cases[] = {
      {"tcp through the proxy, which resolves the name",
       "tcp://broker.invalid:" + port(b.tcp),
       {{"all_proxy", plain}},
       &open_proxy,
       "broker.invalid:" + port(b.tcp),
       ""},
      {"TLS through the proxy, verified against the URI's name", "ssl://broker.invalid:" + port(b.tls),
       with_trust({{"all_proxy", plain}}), &open_proxy, "broker.invalid:" + port(b.tls), ""},
      {"IP literal sent as an address",
       "tcp://127.0.0.1:" + port(b.tcp),
       {{"all_proxy", plain}},
       &open_proxy,
       "127.0.0.1:" + port(b.tcp),
       ""},
      {"ALL_PROXY wins over all_proxy, with a login",
       "tcp://broker.invalid:" + port(b.tcp),
       {{"all_proxy", plain}, {"ALL_PROXY", with_login}},
       &guarded,
       "broker.invalid:" + port(b.tcp),
       ""},
      {"a refused login",
       "mqtt://broker.invalid:" + port(b.tcp),
       {{"all_proxy", bad_login}},
       &guarded,
       "",
       "socks connect tcp 127.0.0.1:" + port(guarded.port()) + "->broker.invalid:" + port(b.tcp) +
           ": username/password authentication failed"},
      {"ALL_PROXY alone does not switch the proxy on",
       "tcp://127.0.0.1:" + port(b.tcp),
       {{"ALL_PROXY", plain}},
       nullptr,
       "",
       ""},
      {"an empty all_proxy does not either",
       "tcp://127.0.0.1:" + port(b.tcp),
       {{"all_proxy", ""}, {"ALL_PROXY", plain}},
       nullptr,
       "",
       ""},
      {"NO_PROXY covers the host",
       "tcp://127.0.0.1:" + port(b.tcp),
       {{"all_proxy", plain}, {"NO_PROXY", "example.com, 127.0.0.0/8"}, {"no_proxy", "other"}},
       nullptr,
       "",
       ""},
      {"no_proxy when NO_PROXY is unset", "ssl://localhost:" + port(b.tls),
       with_trust({{"all_proxy", plain}, {"no_proxy", "*"}}), nullptr, "", ""},
      {"not a socks5 proxy: direct",
       "tcp://127.0.0.1:" + port(b.tcp),
       {{"all_proxy", "http://127.0.0.1:" + port(open_proxy.port())}},
       nullptr,
       "",
       ""},
      {"a proxy URI that does not parse: direct",
       "tcp://127.0.0.1:" + port(b.tcp),
       {{"all_proxy", "127.0.0.1:" + port(open_proxy.port())}},
       nullptr,
       "",
       ""},
      {"websockets ignore all_proxy",
       "ws://127.0.0.1:" + port(b.ws),
       {{"all_proxy", plain}},
       nullptr,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxyLog before_open = open_proxy.log(), before_guarded = guarded.log();
    auto opened = open(io_, c.uri, options_with(c.env));
    if (!c.want_error.empty()) {
      EXPECT_EQ(opened.error.message(), c.want_error);
    } else {
      ASSERT_FALSE(opened.error) << opened.error.message();
      expect_round_trip(io_, *opened.stream, std::string("transport/socks/") + c.name);
    }
    const int used_open = open_proxy.log().connections - before_open.connections;
    const int used_guarded = guarded.log().connections - before_guarded.connections;
    EXPECT_EQ(used_open, c.proxy == &open_proxy ? 1 : 0);
    EXPECT_EQ(used_guarded, c.proxy == &guarded ? 1 : 0);
    if (c.proxy && !c.target.empty()) {
      EXPECT_EQ(c.proxy->log().targets.back(), c.target);
    }
  }
  EXPECT_EQ(guarded.log().credentials.front(), "rc user:p@ss:word");
}

TEST_F(TransportTest, WebsocketsThroughAnHttpConnectProxy) {
  const auto& b = *broker_;
  TestProxy proxy(io_, TestProxy::Kind::kHttp);
  TestProxy guarded(io_, TestProxy::Kind::kHttp, "Basic cmM6c2VjcmV0");  // rc:secret
  const std::string plain = "127.0.0.1:" + port(proxy.port());           // no scheme: http
  const std::string login = "http://rc:secret@127.0.0.1:" + port(guarded.port());
  auto with_trust = [](Env env) {
    env.merge(trust_test_ca());
    return env;
  };
  struct Case {
    const char* name;
    std::string uri;
    Env env;
    const TestProxy* proxy;
    std::string target;
    std::string want_error;
  };
  const Case cases[] = {
      {"ws through http_proxy",
       "ws://broker.invalid:" + port(b.ws) + "/mqtt",
       {{"http_proxy", plain}},
       &proxy,
       "broker.invalid:" + port(b.ws),
       ""},
      {"HTTP_PROXY wins, with a login",
       "ws://broker.invalid:" + port(b.ws),
       {{"http_proxy", plain}, {"HTTP_PROXY", login}},
       &guarded,
       "broker.invalid:" + port(b.ws),
       ""},
      {"wss through https_proxy, verified against the URI's name", "wss://broker.invalid:" + port(b.wss),
       with_trust({{"https_proxy", plain}, {"http_proxy", login}}), &proxy, "broker.invalid:" + port(b.wss),
       ""},
      {"the proxy refuses",
       "ws://broker.invalid:" + port(b.ws),
       {{"http_proxy", "http://127.0.0.1:" + port(guarded.port())}},
       &guarded,
       "broker.invalid:" + port(b.ws),
       "proxy: CONNECT broker.invalid:" + port(b.ws) + ": 407 Proxy Authentication Required"},
      {"loopback is reached directly",
       "ws://127.0.0.1:" + port(b.ws),
       {{"http_proxy", plain}},
       nullptr,
       "",
       ""},
      {"so is localhost", "wss://localhost:" + port(b.wss), with_trust({{"https_proxy", plain}}), nullptr, "",
       ""},
      {"ws does not use https_proxy",
       "ws://localhost:" + port(b.ws),
       {{"https_proxy", plain}},
       nullptr,
       "",
       ""},
      {"the TCP schemes do not use http_proxy",
       "tcp://127.0.0.1:" + port(b.tcp),
       {{"http_proxy", plain}},
       nullptr,
       "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = proxy.log().connections, before_guarded = guarded.log().connections;
    auto opened = open(io_, c.uri, options_with(c.env));
    if (!c.want_error.empty()) {
      EXPECT_EQ(opened.error.message(), c.want_error);
    } else {
      ASSERT_FALSE(opened.error) << opened.error.message();
      expect_round_trip(io_, *opened.stream, std::string("transport/http/") + c.name);
    }
    EXPECT_EQ(proxy.log().connections - before, c.proxy == &proxy ? 1 : 0);
    EXPECT_EQ(guarded.log().connections - before_guarded, c.proxy == &guarded ? 1 : 0);
    if (c.proxy) {
      EXPECT_EQ(c.proxy->log().targets.back(), c.target);
    }
  }
  EXPECT_EQ(guarded.log().credentials.front(), "Basic cmM6c2VjcmV0");
}

// Sets a process environment variable for one scope; the client reads the process environment.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(TransportTest, ClientSessionOverEachTransport) {
  const auto& b = *broker_;
  ScopedEnv trust("SSL_CERT_FILE", pki_->ca.string());
  ScopedEnv no_dir("SSL_CERT_DIR", pki_->empty_dir.string());
  struct Case {
    const char* name;
    std::string uri;
  };
  const Case cases[] = {
      {"tcp", "tcp://127.0.0.1:" + port(b.tcp)},
      {"ssl", "ssl://localhost:" + port(b.tls)},
      {"ws", "ws://localhost:" + port(b.ws) + "/mqtt"},
      {"wss", "wss://localhost:" + port(b.wss)},
      {"unix", "unix://" + b.socket},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::Options options;
    options.transport.broker = c.uri;
    options.session.client_id = std::string("transport-client-") + c.name;
    options.session.connect_timeout = 10s;
    mqtt::Client client(options);
    auto connected = client.connect();
    ASSERT_TRUE(connected.wait_for(30s));
    ASSERT_FALSE(connected.error()) << connected.error().message();

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
    const std::string topic = std::string("transport/client/") + c.name;
    auto subscribed = client.subscribe(topic, 0, [&](mqtt::Client&, const mqtt::Message& m) {
      std::lock_guard lock(mu);
      got.emplace_back(m.payload);
      cv.notify_all();
    });
    ASSERT_TRUE(subscribed.wait_for(10s));
    ASSERT_FALSE(subscribed.error()) << subscribed.error().message();
    const std::vector<std::string> sent = {"left", std::string(5000, 'r'), ""};
    for (const auto& payload : sent) client.publish(topic, 0, false, payload).wait();
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return got.size() == sent.size(); }));
      EXPECT_EQ(got, sent);
    }
    client.disconnect(50ms);
  }
}

// The TLS stream copies a gathered write into one buffer. A large message's copy is given back once it
// is written; a small one's is kept, so that the next small write needs no allocation.
TEST_F(TransportTest, TlsGivesBackTheCopyOfALargeMessage) {
  namespace p = mqtt::packet;
  auto opened = open(io_, "ssl://localhost:" + port(broker_->tls), options_with(trust_test_ca()));
  ASSERT_FALSE(opened.error) << opened.error.message();
  auto* tls = dynamic_cast<mqtt::detail::LayerStream<mqtt::detail::TlsSocket>*>(opened.stream.get());
  ASSERT_NE(tls, nullptr) << "the TLS transport is no longer a LayerStream";

  Wire wire(io_, *opened.stream);
  const std::string topic = "transport/tls-copy";
  p::Bytes out;
  p::encode_connect({.level = 4, .clean_session = true, .keep_alive = 30, .client_id = topic}, out);
  ASSERT_TRUE(wire.send(out));
  auto connack = wire.receive();
  ASSERT_TRUE(connack && connack->header.type() == p::Type::kConnack);
  out.clear();
  p::encode_subscribe({.packet_id = 1, .filters = {{topic, 0}}}, out);
  ASSERT_TRUE(wire.send(out));
  auto suback = wire.receive();
  ASSERT_TRUE(suback && suback->header.type() == p::Type::kSuback);
  const std::size_t small_capacity = tls->write_buffer_capacity();
  EXPECT_GT(small_capacity, 0u) << "a small write keeps its copy";

  struct Step {
    const char* name;
    std::size_t payload;
    bool kept;  // the copy stays with the stream after the write
  };
  const Step steps[] = {
      {"small", 100, true},
      {"8 MiB", 8u << 20, false},
      {"small after the large one", 100, true},
      {"just above what is kept", 64 * 1024, false},
      {"small again", 1000, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::string payload(step.payload, 'x');
    payload.back() = '!';
    out.clear();
    p::Publish publish{.topic = topic, .payload = payload};
    p::encode_publish_head(publish, out);
    ASSERT_TRUE(wire.send({Wire::as_view(out), payload}));
    if (step.kept) {
      EXPECT_GE(tls->write_buffer_capacity(), out.size() + payload.size());
      EXPECT_LE(tls->write_buffer_capacity(), 64u * 1024);
    } else {
      EXPECT_EQ(tls->write_buffer_capacity(), 0u);
    }
    auto got = wire.receive();  // through the broker and back: the bytes went out whole
    ASSERT_TRUE(got && got->header.type() == p::Type::kPublish);
    auto decoded = p::decode_publish(got->header, got->body);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->payload == payload);
  }
}

// ---- The websocket layer against a Beast server that shows what the client sent and splits packets.

TEST(WebsocketTransport, HandshakeAndFramesAsTheBrokerSeesThem) {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  const std::string port = std::to_string(acceptor.local_endpoint().port());
  http::request<http::empty_body> seen;
  std::vector<std::pair<bool, std::string>> messages;  // (binary, bytes) as received
  bool server_done = false;
  std::string server_error;

  net::co_spawn(
      io,
      [&]() -> net::awaitable<void> {
        try {
          tcp::socket s = co_await acceptor.async_accept(net::use_awaitable);
          beast::flat_buffer buffer;
          http::request_parser<http::empty_body> parser;
          co_await http::async_read(s, buffer, parser, net::use_awaitable);
          seen = parser.get();
          websocket::stream<tcp::socket> ws(std::move(s));
          ws.set_option(websocket::stream_base::decorator(
              [](websocket::response_type& r) { r.set(http::field::sec_websocket_protocol, "mqtt"); }));
          co_await ws.async_accept(seen, net::use_awaitable);
          ws.binary(true);
          // CONNACK split over two frames of one message, then SUBACK and PINGRESP in one message, then an
          // empty message and a PINGRESP.
          const std::array<std::uint8_t, 4> connack = {0x20, 0x02, 0x00, 0x00};
          co_await ws.async_write_some(false, net::buffer(connack.data(), 1), net::use_awaitable);
          co_await ws.async_write_some(true, net::buffer(connack.data() + 1, 3), net::use_awaitable);
          const std::array<std::uint8_t, 7> two = {0x90, 0x03, 0x00, 0x01, 0x00, 0xD0, 0x00};
          co_await ws.async_write(net::buffer(two), net::use_awaitable);
          co_await ws.async_write(net::const_buffer(), net::use_awaitable);
          const std::array<std::uint8_t, 2> pingresp = {0xD0, 0x00};
          co_await ws.async_write(net::buffer(pingresp), net::use_awaitable);
          for (int i = 0; i < 2; ++i) {
            beast::flat_buffer message;
            co_await ws.async_read(message, net::use_awaitable);
            messages.emplace_back(ws.got_binary(), beast::buffers_to_string(message.data()));
          }
        } catch (const std::exception& e) {
          server_error = e.what();
        }
        server_done = true;
      },
      net::detached);

  auto uri = mqtt::parse_broker_uri("ws://127.0.0.1:" + port + "/mqtt/path?a=b&c");
  ASSERT_TRUE(uri);
  std::unique_ptr<mqtt::Stream> stream;
  rc::Error error;
  bool opened = false;
  mqtt::open_stream(io, *uri, options_with({}), [&](rc::Error e, std::unique_ptr<mqtt::Stream> s) {
    error = std::move(e), stream = std::move(s), opened = true;
  });
  ASSERT_TRUE(run_until(io, [&] { return opened; }));
  ASSERT_FALSE(error) << error.message();

  EXPECT_EQ(seen.method(), http::verb::get);
  EXPECT_EQ(seen.target(), "/mqtt/path?a=b&c");
  EXPECT_EQ(seen[http::field::host], "127.0.0.1:" + port);
  EXPECT_EQ(seen[http::field::sec_websocket_protocol], "mqtt");
  std::vector<std::string> names;
  for (const auto& field : seen) names.emplace_back(field.name_string());
  // Exactly the handshake's own fields: no compression offer, no user agent, nothing else.
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Protocol"}));

  Wire wire(io, *stream);
  for (auto type : {mqtt::packet::Type::kConnack, mqtt::packet::Type::kSuback, mqtt::packet::Type::kPingresp,
                    mqtt::packet::Type::kPingresp}) {
    auto packet = wire.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->header.type(), type);
  }
  // Each write is one binary message, however many buffers it gathers.
  ASSERT_TRUE(wire.send({"\xC0", std::string_view("\x00", 1)}));  // PINGREQ in two pieces
  ASSERT_TRUE(wire.send({std::string_view("\xE0\x00", 2)}));      // DISCONNECT
  ASSERT_TRUE(run_until(io, [&] { return server_done; }));
  EXPECT_EQ(server_error, "");
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].first && messages[1].first);
  EXPECT_EQ(messages[0].second, std::string("\xC0\x00", 2));
  EXPECT_EQ(messages[1].second, std::string("\xE0\x00", 2));
}

// Frames that break the protocol after the 101: the client ends the connection at once (Beast's close
// frame, then the socket closed), instead of waiting for the server to close it.
TEST(WebsocketTransport, AFrameThatBreaksTheProtocolEndsTheConnectionAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> frame;  // after the handshake, as the server writes it
    websocket::error want;
  };
  const Case cases[] = {
      {"reserved bit 1 set", {0xC2, 0x04, 0x20, 0x02, 0x00, 0x00}, websocket::error::bad_reserved_bits},
      {"reserved bit 3 set", {0x92, 0x04, 0x20, 0x02, 0x00, 0x00}, websocket::error::bad_reserved_bits},
      {"an unknown opcode", {0x83, 0x01, 0x20}, websocket::error::bad_opcode},
      {"a masked frame from the server",
       {0x82, 0x84, 1, 2, 3, 4, 0x21, 0x00, 0x03, 0x04},
       websocket::error::bad_masked_frame},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    bool server_saw_end = false;
    net::co_spawn(
        io,
        [&]() -> net::awaitable<void> {
          try {
            websocket::stream<tcp::socket> ws(co_await acceptor.async_accept(net::use_awaitable));
            co_await ws.async_accept(net::use_awaitable);
            co_await net::async_write(ws.next_layer(), net::buffer(c.frame), net::use_awaitable);
            std::array<char, 256> sink;
            for (;;) co_await ws.next_layer().async_read_some(net::buffer(sink), net::use_awaitable);
          } catch (const std::exception&) {
            server_saw_end = true;  // the client closed
          }
        },
        net::detached);
    Opened opened =
        open(io, "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), options_with({}));
    ASSERT_FALSE(opened.error) << opened.error.message();
    std::array<std::uint8_t, 64> buf;
    boost::system::error_code error;
    bool done = false;
    opened.stream->async_read_some(net::buffer(buf), [&](const boost::system::error_code& ec, std::size_t) {
      error = ec;
      done = true;
    });
    ASSERT_TRUE(run_until(
        io, [&] { return done && server_saw_end; }, 5s));
    EXPECT_EQ(error, c.want) << error.message();
  }
}

}  // namespace
