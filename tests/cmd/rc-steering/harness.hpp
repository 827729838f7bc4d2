// tests/cmd/rc-steering/harness.hpp: what the end-to-end tests of the rc-steering binary share: the
// binary's path, generous deadlines, the topic options, the expected option listing and a loopback
// listener that tells whether anyone connected.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace e2e {

inline const std::string kBinary = RC_STEERING_BINARY;

// Bounds every wait on the child; far above what a loaded CI machine needs.
inline constexpr std::chrono::seconds kDeadline{20};

struct Topics {
  std::string driveMode, rc, tf, steering;
};
inline Topics MakeTopics(const std::string& prefix) {
  return {prefix + "/drive-mode", prefix + "/rc/steering", prefix + "/tf/steering", prefix + "/steering"};
}
inline std::vector<std::string> TopicArgs(const Topics& t) {
  return {"-mqtt-topic-drive-mode",  t.driveMode, "-mqtt-topic-rc-steering", t.rc,
          "-mqtt-topic-tf-steering", t.tf,        "-mqtt-topic-steering",    t.steering};
}

// The option listing of an empty environment, entries in byte order of the names.
inline const std::string kDefaultListing =
    "  -mqtt-broker string\n"
    "    \tBroker Uri, use MQTT_BROKER env if arg not set (default \"tcp://127.0.0.1:1883\")\n"
    "  -mqtt-client-id string\n"
    "    \tMqtt client id, use MQTT_CLIENT_ID env if args not set (default \"velmora-steering\")\n"
    "  -mqtt-password string\n"
    "    \tBroker Password, MQTT_PASSWORD env if args not set\n"
    "  -mqtt-qos int\n"
    "    \tQos to pusblish message, use MQTT_QOS env if arg not set\n"
    "  -mqtt-retain\n"
    "    \tRetain mqtt message, if not set, true if MQTT_RETAIN env variable is set\n"
    "  -mqtt-topic-drive-mode string\n"
    "    \tMqtt topic that contains DriveMode value, use MQTT_TOPIC_DRIVE_MODE if args not set\n"
    "  -mqtt-topic-rc-steering string\n"
    "    \tMqtt topic that contains RC steering value, use MQTT_TOPIC_RC_STEERING if args not set\n"
    "  -mqtt-topic-steering string\n"
    "    \tMqtt topic to publish steering result, use MQTT_TOPIC_STEERING if args not set\n"
    "  -mqtt-topic-tf-steering string\n"
    "    \tMqtt topic that contains tenorflow steering value, use MQTT_TOPIC_TF_STEERING if args not set\n"
    "  -mqtt-username string\n"
    "    \tBroker Username, use MQTT_USERNAME env if arg not set\n";

// A TCP listener on an ephemeral loopback port that never accepts by itself; Connected() tells
// whether a client has connected since. Closed by the destructor.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return;
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { Close(); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  bool Connected() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
  // After this nothing listens on the port: a connection there is refused.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace e2e
