// tests/support/mosquitto.hpp: a real mosquitto broker as a child process, for tests and benchmarks
// against a real peer. It gets a generated configuration in its own temporary directory (a loopback
// listener on an ephemeral port, anonymous access, no persistence, a log file there) plus any extra
// text the caller gives (TLS, websocket or unix-socket listeners). It dies with the thread that
// started it; the destructor kills it and removes the directory. No GoogleTest.
// Thread-safety: the thread that made a Mosquitto drives it; none of its members may be called
// concurrently.
//
//   testsupport::Mosquitto broker;
//   ASSERT_TRUE(broker.ok()) << broker.error();
//   ... client connects to broker.uri() ...
//   broker.kill();  ASSERT_TRUE(broker.restart()) << broker.error();
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace testsupport {

struct MosquittoOptions {
  // The mosquitto program; empty: find_binary().
  std::string binary;
  // "listener <port> 127.0.0.1" on an ephemeral port, the one port() and uri() name.
  bool default_listener = true;
  // Appended to the configuration, with every "{dir}" replaced by dir(): extra listeners, say
  // "listener <FreePort()> 127.0.0.1\nprotocol websockets\n" or "listener 0 {dir}/mqtt.sock\n".
  std::string extra_config;
  // Further TCP ports on 127.0.0.1 and unix socket paths ("{dir}" replaced too) that must accept
  // connections before the broker counts as started; the default listener's port always is. With no
  // port or socket to probe at all, the start waits for the broker's "running" log line instead.
  std::vector<std::uint16_t> ready_ports;
  std::vector<std::string> ready_unix_sockets;
  // How long the start (and each restart) may take.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(10)};
  // What the broker logs ("log_type" values). Everything by default; a benchmark wants less, since
  // "all" writes a line for every message.
  std::vector<std::string> log_types = {"all"};
  // The broker in a process group of its own (see SpawnOptions::own_process_group).
  bool own_process_group = false;
};

class Mosquitto {
 public:
  // Makes the directory, writes the configuration and starts the broker; check ok().
  explicit Mosquitto(MosquittoOptions options = {});
  // Kills the broker (SIGKILL), reaps it and removes the directory.
  ~Mosquitto();
  Mosquitto(const Mosquitto&) = delete;
  Mosquitto& operator=(const Mosquitto&) = delete;

  // True while started and not stopped or killed.
  bool ok() const { return process_ != nullptr; }
  // Why the last start or restart failed, with the broker's log; empty after a good one.
  const std::string& error() const { return error_; }

  std::uint16_t port() const { return port_; }  // 0 without the default listener
  std::string uri() const;                      // "tcp://127.0.0.1:<port>"
  pid_t pid() const { return process_ ? process_->pid() : -1; }
  const std::string& dir() const { return dir_; }  // the temporary directory
  std::string log() const;                         // what the broker wrote to its log and stderr

  // SIGTERM, then waits for the exit (SIGKILL after the start timeout). True when it had been running.
  bool stop();
  // SIGKILL and reap. True when it had been running.
  bool kill();
  // Starts again with the same configuration and ports; while a port is still busy it retries until the
  // start timeout. A running broker is stopped first.
  bool restart();
  // SIGSTOP / SIGCONT: the broker keeps its sockets but answers nothing while paused.
  bool pause();
  bool resume();

  // The mosquitto program: on PATH, else /usr/sbin/mosquitto; nullopt when there is none.
  static std::optional<std::string> find_binary();

 private:
  bool start();
  bool write_config();
  bool wait_ready();
  std::string expand(const std::string& text) const;

  MosquittoOptions options_;
  std::string dir_;
  std::string binary_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;  // while started
  bool paused_ = false;
  std::string error_;
};

}  // namespace testsupport
