// bench/e2e/broker.hpp: a private mosquitto for one benchmark run, listening on 127.0.0.1 at a free
// port, with a generated configuration in its own temporary directory. The harness starts it first and
// stops it last; the destructor stops it.
// Thread-safety: owned and driven by the harness's main thread.
#pragma once

#include <string>

#include "base/error.hpp"
#include "bench/e2e/child_process.hpp"
#include "bench/e2e/temp_dir.hpp"

namespace e2e {

class Broker {
 public:
  // Starts `program` (the mosquitto binary) and returns once it accepts TCP connections.
  rc::Error Start(const std::string& program, const TempDir& dir);
  void Stop() { process_.Stop(std::chrono::seconds(5)); }

  int port() const { return port_; }
  pid_t pid() const { return process_.pid(); }
  const std::string& log_path() const { return log_path_; }

 private:
  rc::Error TryStart(const std::string& program, const TempDir& dir);

  ChildProcess process_;
  int port_ = 0;
  std::string log_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, read back, closed).
rc::Error FreeLoopbackPort(int& port);
// True when a TCP connection to 127.0.0.1:port succeeds.
bool LoopbackAccepts(int port);

}  // namespace e2e
