// bench/e2e/connect_probe.hpp: how long a relay takes from its fork/exec to its first CONNECT. The
// probe owns a listening socket on 127.0.0.1; the relay is started against it and the time at which the
// first byte 0x10 (the CONNECT packet type) arrives is taken. Nobody answers, so the relay never gets
// further; it is then stopped.
// Thread-safety: driven by the harness's main thread (it forks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace e2e {

class ConnectProbe {
 public:
  ConnectProbe() = default;
  ~ConnectProbe();
  ConnectProbe(const ConnectProbe&) = delete;
  ConnectProbe& operator=(const ConnectProbe&) = delete;

  rc::Error Listen();
  int port() const { return port_; }

  // Starts the program whose argument vector `argv` is (already pointing at port()) with the
  // environment `env`, waits at most `timeout_ns` for a CONNECT and stores the time since the fork in
  // `elapsed_ns`.
  rc::Error Measure(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int64_t timeout_ns, int64_t& elapsed_ns);

 private:
  int listen_fd_ = -1;
  int port_ = 0;
};

}  // namespace e2e
