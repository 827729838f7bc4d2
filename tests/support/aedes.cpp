/*
 * Runs a Node.js broker as a child process for a test. The constructor checks the prerequisites,
 * makes a private directory and picks the ports once; start() then turns those fields into a
 * command line, and wait_ready() polls until the listeners accept. A non-null process_ is what
 * marks the broker as started, so the failure paths in start() and wait_ready() clear it and leave
 * the reason in error_. Ports, directory and options outlive the process, which lets restart()
 * bring the broker back at the same addresses.
 */
#include "tests/support/aedes.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/ports.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kMinNodeMajor = 20;  // what aedes 1.x asks for

std::optional<std::string> FindNode() {
  if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');) {
      if (d.empty()) continue;
      const std::string candidate = d + "/node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Aedes::Missing(const std::string& script_dir) {
  const auto node = FindNode();
  if (!node) return "no node program on PATH (Node.js " + std::to_string(kMinNodeMajor) + " or later)";
  ChildProcess version(*node, {"-p", "process.versions.node"}, CleanEnv());
  const auto status = version.Wait(10s);
  const std::string v = version.Stdout();
  // atoi stops at the first dot, so "18.19.0" gives 18 and is refused, while "20.11.1" gives 20
  // and passes. Empty output gives 0 and is refused too.
  if (!status || *status != Exited(0) || std::atoi(v.c_str()) < kMinNodeMajor) {
    return "Node.js " + std::to_string(kMinNodeMajor) + " or later needed, found " + (v.empty() ? "none" : v);
  }
  if (!fs::exists(fs::path(script_dir) / "node_modules" / "aedes" / "package.json")) {
    return "aedes is not installed in " + script_dir + " (scripts/install-deps runs npm ci there)";
  }
  return std::nullopt;
}

// An early return leaves process_ null, so ok() is false, and leaves dir_ empty, so restart()
// refuses and the destructor removes nothing.
Aedes::Aedes(AedesOptions options) : options_(std::move(options)) {
  if (auto missing = Missing(options_.script_dir)) {
    error_ = "aedes: " + *missing;
    return;
  }
  node_ = *FindNode();
  std::string tmpl = (fs::temp_directory_path() / "rc-aedes-XXXXXX").string();
  // mkdtemp replaces the X's in the string's own buffer, so dir_ may take the name only after it
  // succeeds.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = std::string("aedes: cannot make a temporary directory: ") + std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  port_ = FreePort();
  if (options_.tls) tls_port_ = FreePort();
  if (options_.websocket) ws_port_ = FreePort();
  if (options_.websocket_tls) wss_port_ = FreePort();
  if (options_.unix_socket) unix_path_ = dir_ + "/mqtt.sock";
  start();
}

Aedes::~Aedes() {
  kill();
  if (!dir_.empty()) {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Aedes::start() {
  error_.clear();
  std::vector<std::string> argv = {"node", (fs::path(options_.script_dir) / "server.mjs").string(), "--tcp",
                                   std::to_string(port_)};
  auto add = [&](const char* flag, const std::string& value) {
    // A listener that was not asked for still has port 0, which arrives here as "0", so its flag
    // is left out.
    if (value.empty() || value == "0") return;
    argv.push_back(flag);
    argv.push_back(value);
  };
  add("--tls", std::to_string(tls_port_));
  add("--ws", std::to_string(ws_port_));
  add("--wss", std::to_string(wss_port_));
  add("--unix", unix_path_);
  add("--cert", options_.cert);
  add("--key", options_.key);
  add("--user", options_.user);
  if (!options_.user.empty()) add("--password", options_.password);
  for (const auto& d : options_.deny) add("--deny", d);
  SpawnOptions spawn = ServerOptions(node_, std::move(argv), CleanEnv(), dir_ + "/aedes.log");
  spawn.stdin_pipe = true;  // its end is the broker's end
  process_ = std::make_unique<ChildProcess>(std::move(spawn));
  if (!process_->ok()) {
    error_ = "aedes: " + process_->spawn_error();
    process_.reset();
    return false;
  }
  return wait_ready();
}

bool Aedes::wait_ready() {
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    // A zero wait only polls. Looking for an exit first reports a broker that died at startup at
    // once, instead of after the whole timeout.
    if (const auto status = process_->Wait(0ms)) {
      process_.reset();
      error_ = "aedes ended while starting (" + status->describe() + "); its output:\n" + Tail(log());
      return false;
    }
    bool ready = unix_path_.empty() || AcceptsUnix(unix_path_);
    // Port 0 counts as ready, and after one refusal the remaining ports are not tried in this
    // round.
    for (auto p : {port_, tls_port_, ws_port_, wss_port_})
      ready = ready && (p == 0 || Accepts("127.0.0.1", p));
    if (ready) return true;
    if (Clock::now() >= deadline) {
      kill();
      error_ = "aedes did not start listening in time; its output:\n" + Tail(log());
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

bool Aedes::stop() {
  if (!process_) return false;
  process_->Stop(options_.start_timeout);
  process_.reset();
  return true;
}

bool Aedes::kill() {
  if (!process_) return false;
  process_->Kill();
  process_.reset();
  return true;
}

bool Aedes::restart() {
  // Both are set only once the constructor got past its checks; without them there is nothing to
  // launch.
  if (node_.empty() || dir_.empty()) return false;
  stop();
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    if (start()) return true;
    // Checked only between attempts, and each start() has its own full timeout: with 20 s, an
    // attempt begun at 19 s may run until about 39 s.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

std::string Aedes::log() const { return dir_.empty() ? std::string() : ReadFile(dir_ + "/aedes.log"); }

}  // namespace testsupport
