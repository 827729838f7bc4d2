// tests/support/ejabberd.hpp: a real ejabberd (its mod_mqtt) as a broker for tests, started with
// Debian's ejabberdctl in the foreground: a generated configuration, spool and logs in its own
// temporary directory, a node name of its own, and Erlang distribution on a private loopback port
// without epmd, so that it meets no other Erlang node of the machine (RabbitMQ's among them) and
// leaves nothing behind. The system's ejabberd service is not touched. The node stops itself when the
// test process is gone, however that ends; the destructor kills it and removes the directory.
// ejabberdctl runs the node only as root (which it turns into the ejabberd user) or as that user.
// Every client must log in: with a user name and password of `users`, or its full name
// "user@localhost". No GoogleTest.
// Thread-safety: the thread that made an Ejabberd drives it; none of its members may be called
// concurrently.
//
//   testsupport::Ejabberd broker({.users = {{"car", "secret"}}, .websocket = true});
//   ASSERT_TRUE(broker.ok()) << broker.error();
//   ... a client connects to tcp://127.0.0.1:<broker.port()> as car / secret ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"

namespace testsupport {

struct EjabberdOptions {
  // Registered at the first start: (user name, password).
  std::vector<std::pair<std::string, std::string>> users;
  // Topic filters a client may subscribe to (mod_mqtt's access_subscribe, all allowed); a SUBSCRIBE
  // that none of them covers is refused. Empty: every filter may be subscribed.
  std::vector<std::string> subscribe_filters;
  // Listeners besides MQTT over TCP: MQTT over TLS, websockets on path "/mqtt" over HTTP and HTTPS.
  // TLS needs `certificate`: one PEM file with the certificate and its key.
  bool tls = false;
  bool websocket = false;
  bool websocket_tls = false;
  std::string certificate;
  // How long the start (and each restart) may take.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(60)};
};

class Ejabberd {
 public:
  // Makes the directory, writes the configuration, starts the node and registers the users; check ok().
  explicit Ejabberd(EjabberdOptions options);
  // Kills the node and removes the directory.
  ~Ejabberd();
  Ejabberd(const Ejabberd&) = delete;
  Ejabberd& operator=(const Ejabberd&) = delete;

  // Why ejabberd cannot run here (not installed, or neither root nor the ejabberd user), or nullopt.
  static std::optional<std::string> Missing();

  // True while started and not stopped or killed.
  bool ok() const { return process_ != nullptr; }
  // Why the last start or restart failed, with the node's log; empty after a good one.
  const std::string& error() const { return error_; }

  std::uint16_t port() const { return port_; }  // MQTT over TCP on 127.0.0.1
  std::uint16_t tls_port() const { return tls_port_; }
  std::uint16_t ws_port() const { return ws_port_; }  // websockets at /mqtt
  std::uint16_t wss_port() const { return wss_port_; }
  const std::string& dir() const { return dir_; }
  std::string log() const;  // the node's log and console output

  // A clean stop (SIGTERM to the node), killed when it takes longer than the start timeout. True when
  // it had been running.
  bool stop();
  // SIGKILL to the node and every process under it. True when it had been running.
  bool kill();
  // Starts again with the same ports, spool and configuration (as set_subscribe_filters left it);
  // while a port is still busy it retries until the start timeout. A running node is stopped first.
  bool restart();
  // The filters of EjabberdOptions::subscribe_filters from the next restart on.
  bool set_subscribe_filters(std::vector<std::string> filters);

 private:
  bool prepare();
  bool write_config();
  bool start();
  bool wait_ready();
  bool ctl(const std::vector<std::string>& args);
  std::vector<std::string> ctl_argv(const std::vector<std::string>& command) const;
  std::vector<std::string> env() const;
  // The node's process (beam.smp) under ejabberdctl, or -1.
  pid_t find_node() const;

  EjabberdOptions options_;
  std::string dir_;
  std::string node_;
  std::uint16_t port_ = 0, tls_port_ = 0, ws_port_ = 0, wss_port_ = 0, dist_port_ = 0;
  std::unique_ptr<ChildProcess> process_;  // ejabberdctl, while started
  pid_t node_pid_ = -1;                    // the node under it, once it listens
  std::string error_;
};

}  // namespace testsupport
