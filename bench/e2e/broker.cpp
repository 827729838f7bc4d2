/*
 * Launches mosquitto as a child process on a free loopback port and waits until it takes
 * connections. Start makes up to three attempts; in each, TryStart picks a new port, writes the
 * configuration for it, starts the process and polls the port. The port and log path are stored
 * along the way, so they describe a usable broker only after Start has returned no error.
 */
#include "bench/e2e/broker.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

namespace e2e {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

// Binding to port 0 lets the kernel choose, and getsockname overwrites addr with the choice.
// `port` is set only on success, and nothing reserves it once the socket is closed.
rc::Error FreeLoopbackPort(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return rc::Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  rc::Error err;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    err = rc::Error(std::string("cannot find a free port: ") + std::strerror(errno));
  } else {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return err;
}

bool LoopbackAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = Loopback(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

rc::Error Broker::Start(const std::string& program, const TempDir& dir) {
  // The free port can be taken by someone else before mosquitto binds it; try a few.
  rc::Error err;
  for (int attempt = 0; attempt < 3; ++attempt) {
    err = TryStart(program, dir);
    if (!err) return err;
    // An attempt can fail with the process still running, when it did not accept in time, so it is
    // stopped before process_ is used again.
    process_.Stop(std::chrono::seconds(1));
  }
  return err;
}

rc::Error Broker::TryStart(const std::string& program, const TempDir& dir) {
  if (auto err = FreeLoopbackPort(port_)) return err;
  const std::string config = dir.File("mosquitto.conf");
  {
    // The enclosing block closes the stream, which flushes the file before mosquitto starts and
    // reads it.
    std::ofstream out(config);
    out << "listener " << port_ << " 127.0.0.1\n"
        << "allow_anonymous true\n"
        << "persistence false\n"
        << "set_tcp_nodelay true\n"
        << "log_dest stderr\n"
        << "log_type error\n"
        << "log_type warning\n";
    if (!out) return rc::Error("cannot write " + config);
  }
  log_path_ = dir.File("mosquitto.log");
  if (auto err = process_.Start({program, "-c", config}, log_path_)) return err;
  const int64_t deadline = MonotonicNs() + 5'000'000'000;
  while (MonotonicNs() < deadline) {
    // Checked before the port, so a process that has died, for instance because its port was
    // taken, ends the wait at once instead of after the full five seconds.
    if (!process_.Running()) return rc::Error("mosquitto ended at start-up; see its log " + log_path_);
    if (LoopbackAccepts(port_)) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return rc::Error("mosquitto does not accept connections on port " + std::to_string(port_));
}

}  // namespace e2e
