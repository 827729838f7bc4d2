/*
 * Plays the server side of a relay's first connection and times how long the relay takes to get
 * there. Listen has to succeed before Measure, because the port it obtains must already be in the
 * relay's arguments. Measure waits for the connection and then for its first byte, both against a
 * single deadline counted from the child's start.
 */
#include "bench/e2e/connect_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/e2e/clock.hpp"
#include "tests/support/process.hpp"

namespace e2e {

namespace {

// Closes a descriptor at scope exit.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

bool WaitReadable(int fd, int64_t deadline_ns) {
  for (;;) {
    int64_t left_ms = (deadline_ns - MonotonicNs()) / 1'000'000;
    if (left_ms < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // The division drops the fraction, so one is added: with 2.7 ms left poll waits 3 ms, and with
    // 0.4 ms left it waits 1 ms instead of spinning.
    int r = poll(&p, 1, static_cast<int>(left_ms) + 1);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace

ConnectProbe::~ConnectProbe() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

rc::Error ConnectProbe::Listen() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return rc::Error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname writes it back.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return rc::Error(std::string("connect probe listener: ") + std::strerror(errno));
  }
  port_ = ntohs(addr.sin_port);
  return {};
}

rc::Error ConnectProbe::Measure(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                int64_t timeout_ns, int64_t& elapsed_ns) {
  testsupport::SpawnOptions spawn{argv.at(0), argv, env};
  spawn.die_with_parent = true;
  spawn.own_process_group = true;
  testsupport::ChildProcess child(std::move(spawn));
  if (!child.ok()) return rc::Error("cannot start " + argv[0] + ": " + child.spawn_error());
  const int64_t start_ns = std::chrono::nanoseconds(child.started().time_since_epoch()).count();
  const int64_t deadline = start_ns + timeout_ns;
  if (!WaitReadable(listen_fd_, deadline)) return rc::Error("no connection within the time-out");
  Fd conn{accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)};
  if (conn.fd < 0) return rc::Error(std::string("accept: ") + std::strerror(errno));
  if (!WaitReadable(conn.fd, deadline)) return rc::Error("connected but sent nothing within the time-out");
  unsigned char first = 0;
  ssize_t n = read(conn.fd, &first, 1);
  // Read before the checks, so that they add nothing to the measured time.
  const int64_t now = MonotonicNs();
  if (n != 1) return rc::Error("connection closed before the first packet");
  if (first != 0x10) return rc::Error("first byte is not CONNECT: " + std::to_string(first));
  // Set on success only; an error return leaves the caller's value unchanged.
  elapsed_ns = now - start_ns;
  child.Stop(std::chrono::seconds(2));
  return {};
}

}  // namespace e2e
