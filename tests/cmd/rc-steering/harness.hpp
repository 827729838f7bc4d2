// tests/cmd/rc-steering/harness.hpp: what the end-to-end tests of the rc-steering binary share: the
// binary's path, generous deadlines, the broker and topic options, the expected option listing
// (listing.hpp), a loopback listener that tells whether anyone connected, and the names of the child
// process support they all use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/cmd/rc-steering/listing.hpp"
#include "tests/support/process.hpp"
#include "tests/support/time_scale.hpp"

namespace e2e {

using testsupport::ChildProcess;
using testsupport::CleanEnv;
using testsupport::CountOf;
using testsupport::Exited;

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
// "-mqtt-broker <uri>" and the four topic options, then `extra` (a later option wins).
inline std::vector<std::string> ServiceArgs(const std::string& broker_uri, const Topics& t,
                                            const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-mqtt-broker", broker_uri};
  for (auto& a : TopicArgs(t)) args.push_back(a);
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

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
