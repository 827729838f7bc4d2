// tests/cluster/daemon.hpp: a long-running server for a test (a RabbitMQ node, epmd, HAProxy, a vde
// switch), started with exactly the given arguments and environment, its output appended to a log file.
// It dies with the thread that started it (PR_SET_PDEATHSIG), so a test process that is killed leaves
// no server behind; the destructor kills and reaps it. Everything is done by its process id.
// Thread-safety: one thread drives a Daemon, the one that started it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cluster {

struct DaemonOptions {
  std::string path;                    // the program
  std::vector<std::string> argv;       // argv[0] included
  std::vector<std::string> env;        // the whole environment; nothing is inherited
  std::string log;                     // standard output and error are appended here
  std::string cwd;                     // working directory; empty: unchanged
  bool stdin_pipe = false;             // standard input: a pipe kept open until the end (else /dev/null)
  bool new_network_namespace = false;  // the child unshares its network namespace before exec
};

class Daemon {
 public:
  Daemon() = default;
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Starts the program (a running one is killed first). False with error() when fork or exec failed;
  // an exec failure shows as an early exit, which running() reports.
  bool Start(const DaemonOptions& options);
  // True while the process has not ended (frozen counts as running).
  bool running();
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }
  // How it ended, as "exit 1" or "signal 9"; empty while running.
  const std::string& end() const { return end_; }

  bool Signal(int sig);
  // SIGTERM, then SIGKILL once `grace` has passed; reaps it. True when it had been running.
  bool Stop(std::chrono::milliseconds grace);
  // SIGKILL and reap. True when it had been running.
  bool Kill();
  // Waits at most `timeout` for the process to end by itself.
  bool WaitEnd(std::chrono::milliseconds timeout);

 private:
  bool Reap(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string error_;
  std::string end_;
};

// The contents of a file, empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The last `bytes` of a text, for error messages.
std::string Tail(const std::string& text, std::size_t bytes = 4000);

}  // namespace cluster
