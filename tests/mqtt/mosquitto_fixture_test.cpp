// The real-broker fixture: start, stop, restart on the same port, pause, and the extra listeners that
// the transport tests build on (websockets, unix sockets).
#include "tests/support/mosquitto.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "tests/mqtt/raw_client.hpp"
#include "tests/support/ports.hpp"

namespace {

namespace pk = mqtt::packet;
using testsupport::Mosquitto;
using testsupport::MosquittoOptions;
using testsupport::RawClient;
using namespace std::chrono_literals;

const pk::Bytes kConnackAccepted = {0x20, 0x02, 0x00, 0x00};

pk::Bytes connect_packet() {
  pk::Bytes out;
  pk::encode_connect({.level = 4, .keep_alive = 30, .client_id = "fixture-test"}, out);
  return out;
}

// True when a fresh connection on `port` gets CONNACK 0 for a CONNECT.
bool accepts_mqtt(std::uint16_t port) {
  RawClient c(port);
  return c.connected() && c.send(connect_packet()) && c.read_packet() == kConnackAccepted;
}

TEST(MosquittoFixture, StopRestartKillAndPause) {
  std::string dir;
  {
    Mosquitto broker;
    ASSERT_TRUE(broker.ok()) << broker.error();
    dir = broker.dir();
    const std::uint16_t port = broker.port();
    EXPECT_EQ(broker.uri(), "tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(accepts_mqtt(port));

    EXPECT_TRUE(broker.stop());
    EXPECT_FALSE(broker.ok());
    EXPECT_FALSE(RawClient(port).connected());

    ASSERT_TRUE(broker.restart()) << broker.error();
    EXPECT_EQ(broker.port(), port);
    EXPECT_TRUE(accepts_mqtt(port));

    // While paused the kernel still completes the TCP handshake, but nothing answers the CONNECT.
    RawClient waiting(port);
    ASSERT_TRUE(broker.pause());
    ASSERT_TRUE(waiting.send(connect_packet()));
    EXPECT_EQ(waiting.read_packet(300ms), std::nullopt);
    ASSERT_TRUE(broker.resume());
    EXPECT_EQ(waiting.read_packet(), kConnackAccepted);

    const pid_t first = broker.pid();
    EXPECT_TRUE(broker.kill());
    EXPECT_FALSE(broker.ok());
    EXPECT_TRUE(waiting.closed_by_peer());
    ASSERT_TRUE(broker.restart()) << broker.error();  // the killed broker's port is taken again
    EXPECT_NE(broker.pid(), first);
    EXPECT_TRUE(accepts_mqtt(port));
    EXPECT_NE(broker.log().find("running"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(MosquittoFixture, ExtraListenersOnly) {
  const std::uint16_t ws_port = testsupport::FreePort();
  MosquittoOptions options;
  options.default_listener = false;
  options.extra_config = "listener " + std::to_string(ws_port) +
                         " 127.0.0.1\n"
                         "protocol websockets\n"
                         "listener 0 {dir}/mqtt.sock\n";
  options.ready_ports = {ws_port};
  options.ready_unix_sockets = {"{dir}/mqtt.sock"};
  Mosquitto broker(options);
  ASSERT_TRUE(broker.ok()) << broker.error();
  EXPECT_EQ(broker.port(), 0);

  // The Debian build has websocket support: an upgrade request for the "mqtt" subprotocol is accepted.
  RawClient ws(ws_port);
  ASSERT_TRUE(ws.connected());
  const std::string request =
      "GET /mqtt HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Protocol: mqtt\r\n\r\n";
  ASSERT_TRUE(ws.send(pk::Bytes(request.begin(), request.end())));
  EXPECT_TRUE(ws.read_text_until("\r\n\r\n").starts_with("HTTP/1.1 101")) << broker.log();

  // The unix socket answers MQTT.
  const std::string path = broker.dir() + "/mqtt.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  RawClient local(fd);
  ASSERT_TRUE(local.send(connect_packet()));
  EXPECT_EQ(local.read_packet(), kConnackAccepted);
}

}  // namespace
