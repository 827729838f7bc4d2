// tests/support/ports.hpp: TCP ports for the servers a test or benchmark starts: one that is free to
// listen on, and whether something listens on one (or on a unix socket) yet. No GoogleTest.
// Thread-safety: free functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

// A loopback TCP port that was free a moment ago (0 when none could be had). Another process may take
// it before the caller's server binds it; a server that fails with "address in use" wants another.
std::uint16_t FreePort();

// A loopback TCP port that refuses every connection for the life of this object: bound, never
// listened on, so no other server can take it meanwhile (a port that was merely free may be).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }  // 0 when none could be had

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Whether something accepts TCP connections on `address`:`port` (IPv4, dotted form) right now.
bool Accepts(const std::string& address, std::uint16_t port);
// Whether something accepts stream connections on the unix socket `path` right now.
bool AcceptsUnix(const std::string& path);

}  // namespace testsupport
