// bench/e2e/child_process.hpp: a program the benchmark runs beside itself (the broker, a relay). Its
// standard output and error go to a log file; it runs in its own process group and dies with the
// harness (parent-death signal) so that a crashed or killed run leaves nothing behind; the destructor
// stops it.
// Thread-safety: start and stop from the thread that owns it (the parent-death signal is tied to the
// thread that forked).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace e2e {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(std::chrono::seconds(5)); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Forks and executes argv[0] (a path, or a name looked up in PATH) with the harness's environment.
  // Fails when the program cannot be executed (reported by the child through a close-on-exec pipe).
  rc::Error Start(const std::vector<std::string>& argv, const std::string& log_path);

  // SIGTERM, then SIGKILL when the child is still there after `grace`; reaps it. Returns true when it
  // ended by itself after SIGTERM (or had already ended). Does nothing when no child runs.
  bool Stop(std::chrono::milliseconds grace);

  // True while the child has not ended (reaps it when it has).
  bool Running();

  pid_t pid() const { return pid_; }
  // How the last child ended: "exit N", "signal N", or "" while none has ended.
  const std::string& exit_text() const { return exit_text_; }
  // CLOCK_MONOTONIC nanoseconds taken just before the fork.
  int64_t start_ns() const { return start_ns_; }

 private:
  pid_t pid_ = -1;
  int64_t start_ns_ = 0;
  std::string exit_text_;

  void Reaped(int status);
};

// CLOCK_MONOTONIC in nanoseconds: the one clock of the benchmark.
int64_t MonotonicNs();

}  // namespace e2e
