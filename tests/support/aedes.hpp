// tests/support/aedes.hpp: a real aedes broker (npm, on Node.js) for tests, run by our small server
// script (tests/support/aedes/server.mjs, its pinned packages installed there by scripts/install-deps
// with npm ci) on loopback listeners on the ports this fixture picks: MQTT over TCP, and as asked TLS,
// websockets (any path) over HTTP and HTTPS, and a unix socket. The broker ends when the test process
// does (its standard input closes); the destructor kills it and removes its directory. No GoogleTest.
// Thread-safety: the thread that made an Aedes drives it; none of its members may be called
// concurrently.
//
//   testsupport::Aedes broker({.script_dir = ..., .user = "car", .password = "secret"});
//   ASSERT_TRUE(broker.ok()) << broker.error();
//   ... a client connects to tcp://127.0.0.1:<broker.port()> ...
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace testsupport {

struct AedesOptions {
  // The folder of server.mjs and its node_modules.
  std::string script_dir;
  // When not empty, the only login accepted (CONNACK 4, "bad user name or password", otherwise).
  std::string user, password;
  // Subscriptions to filters that start with one of these are refused (SUBACK 0x80).
  std::vector<std::string> deny;
  // Listeners besides MQTT over TCP. TLS needs `cert` and `key` (PEM files).
  bool tls = false;
  bool websocket = false;
  bool websocket_tls = false;
  bool unix_socket = false;
  std::string cert, key;
  // How long the start (and each restart) may take.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(20)};
};

class Aedes {
 public:
  // Makes the directory and starts the broker; check ok().
  explicit Aedes(AedesOptions options);
  // Kills the broker and removes the directory.
  ~Aedes();
  Aedes(const Aedes&) = delete;
  Aedes& operator=(const Aedes&) = delete;

  // Why aedes cannot run from `script_dir` here (no Node.js 20 or later, packages not installed), or
  // nullopt.
  static std::optional<std::string> Missing(const std::string& script_dir);

  // True while started and not stopped or killed.
  bool ok() const { return process_ != nullptr; }
  // Why the last start or restart failed, with the broker's output; empty after a good one.
  const std::string& error() const { return error_; }

  std::uint16_t port() const { return port_; }  // MQTT over TCP on 127.0.0.1
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t ws_port() const { return ws_port_; }
  std::uint16_t wss_port() const { return wss_port_; }
  const std::string& unix_path() const { return unix_path_; }  // empty without the unix socket
  const std::string& dir() const { return dir_; }
  std::string log() const;  // what the broker wrote

  // SIGTERM, then waits for the exit (SIGKILL after the start timeout). True when it had been running.
  bool stop();
  // SIGKILL and reap. True when it had been running.
  bool kill();
  // Starts again with the same ports and options (as set_deny left them); while a port is still busy
  // it retries until the start timeout. A running broker is stopped first.
  bool restart();
  // The refused prefixes of AedesOptions::deny from the next restart on.
  void set_deny(std::vector<std::string> deny) { options_.deny = std::move(deny); }

 private:
  bool start();
  bool wait_ready();

  AedesOptions options_;
  std::string node_;  // the node program
  std::string dir_;
  std::uint16_t port_ = 0, tls_port_ = 0, ws_port_ = 0, wss_port_ = 0;
  std::string unix_path_;
  std::unique_ptr<ChildProcess> process_;  // while started
  std::string error_;
};

}  // namespace testsupport
