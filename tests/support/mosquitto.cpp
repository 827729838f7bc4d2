/*
 * Starts a mosquitto process from a configuration written into a fresh temporary directory and
 * controls it through signals. The constructor finds the program, makes the directory, then writes
 * the configuration and calls start(), which spawns the child and lets wait_ready() probe it until
 * it accepts connections. `process_` is the shared state: it is set only while a broker is held,
 * and stop(), kill() and failed starts clear it. restart() reuses the directory and configuration,
 * so the port stays the same.
 */
#include "tests/support/mosquitto.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kStartAttempts = 5;  // fresh ports tried when another process took the chosen one

bool is_executable(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

}  // namespace

// The first match in PATH order wins, and empty entries are skipped. The fixed path comes last
// because an ordinary user's PATH often lacks /usr/sbin.
std::optional<std::string> Mosquitto::find_binary() {
  if (const char* path = std::getenv("PATH")) {
    std::istringstream dirs(path);
    for (std::string d; std::getline(dirs, d, ':');) {
      if (d.empty()) continue;
      const std::string candidate = d + "/mosquitto";
      if (is_executable(candidate)) return candidate;
    }
  }
  if (is_executable("/usr/sbin/mosquitto")) return "/usr/sbin/mosquitto";
  return std::nullopt;
}

Mosquitto::Mosquitto(MosquittoOptions options) : options_(std::move(options)) {
  if (!options_.binary.empty()) {
    // Taken as given, without the executable check that find_binary() makes.
    binary_ = options_.binary;
  } else if (const auto binary = find_binary()) {
    binary_ = *binary;
  } else {
    error_ = "mosquitto: no mosquitto program on PATH or in /usr/sbin";
    return;
  }
  std::string tmpl = (fs::temp_directory_path() / "rc-mosquitto-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable string, and `tmpl`
  // afterwards holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = std::string("mosquitto: cannot make a temporary directory: ") + std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (options_.default_listener) port_ = FreePort();
    if (!write_config()) return;
    if (start()) return;
    // Only a port taken between FreePort() and the broker's bind is worth another try.
    if (log().find("Address already in use") == std::string::npos) return;
  }
}

Mosquitto::~Mosquitto() {
  // The broker must be gone first, or it could still write into the directory while it is being
  // removed.
  kill();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string Mosquitto::uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::string Mosquitto::log() const {
  if (dir_.empty()) return {};
  return ReadFile(dir_ + "/mosquitto.out") + ReadFile(dir_ + "/mosquitto.log");
}

std::string Mosquitto::expand(const std::string& text) const {
  std::string out;
  // A single pass from left to right, so the inserted path is not scanned again. With dir_
  // "/tmp/x", "listener 0 {dir}/mqtt.sock" becomes "listener 0 /tmp/x/mqtt.sock". Near the end
  // compare() sees fewer than 5 characters and simply does not match.
  for (std::size_t i = 0; i < text.size();) {
    if (text.compare(i, 5, "{dir}") == 0) {
      out += dir_;
      i += 5;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool Mosquitto::write_config() {
  // Truncates, so a further attempt replaces the port of the one before.
  std::ofstream conf(fs::path(dir_) / "mosquitto.conf", std::ios::trunc);
  if (options_.default_listener) conf << "listener " << port_ << " 127.0.0.1\n";
  conf << "allow_anonymous true\n"
       << "persistence false\n"
       << "log_dest file " << (fs::path(dir_) / "mosquitto.log").string() << "\n";
  for (const std::string& type : options_.log_types) conf << "log_type " << type << "\n";
  // Run as root, mosquitto would switch to its own user, which cannot write into our directory.
  if (::geteuid() == 0) conf << "user root\n";
  conf << expand(options_.extra_config) << "\n";
  // Closed before the check because buffered text may reach the disk only now, and a failed flush
  // then shows in the stream state.
  conf.close();
  if (!conf) {
    error_ = "mosquitto: cannot write the configuration in " + dir_;
    return false;
  }
  return true;
}

bool Mosquitto::start() {
  // Cleared first, so a success after failed attempts leaves no old message behind.
  error_.clear();
  const std::string conf = (fs::path(dir_) / "mosquitto.conf").string();
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  // A caller that dies without running destructors must not leave a broker behind.
  SpawnOptions spawn =
      ServerOptions(binary_, {"mosquitto", "-c", conf}, std::move(env), dir_ + "/mosquitto.out");
  spawn.own_process_group = options_.own_process_group;
  process_ = std::make_unique<ChildProcess>(std::move(spawn));
  if (!process_->ok()) {
    error_ = "mosquitto: " + process_->spawn_error();
    // ok() tests only this pointer, so a failed spawn must not leave an object here.
    process_.reset();
    return false;
  }
  paused_ = false;
  return wait_ready();
}

bool Mosquitto::wait_ready() {
  const auto deadline = Clock::now() + options_.start_timeout;
  std::vector<std::uint16_t> ports = options_.ready_ports;
  if (options_.default_listener) ports.push_back(port_);
  std::vector<std::string> sockets;
  for (const auto& s : options_.ready_unix_sockets) sockets.push_back(expand(s));
  const auto log_size = log().size();  // the "running" line of this start comes after this point

  for (;;) {
    // Polls without blocking and comes before the probes, so a broker that died on a bad
    // configuration is reported at once rather than after the whole timeout.
    if (const auto status = process_->Wait(std::chrono::milliseconds(0))) {
      process_.reset();
      error_ = "mosquitto ended while starting (" + status->describe() + "); its log:\n" + log();
      return false;
    }
    bool ready = true;
    // All ports and sockets must accept in the same round; after the first refusal the rest are
    // skipped until the next one.
    for (auto p : ports) ready = ready && Accepts("127.0.0.1", p);
    for (const auto& s : sockets) ready = ready && AcceptsUnix(s);
    if (ports.empty() && sockets.empty()) {
      ready = log().find(" running", log_size) != std::string::npos;
    }
    if (ready) return true;
    if (Clock::now() >= deadline) {
      // Ends the child before its log is read, so the message holds all it wrote.
      kill();
      error_ = "mosquitto did not start listening in time; its log:\n" + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool Mosquitto::stop() {
  if (!process_) return false;
  // A stopped process does not act on SIGTERM until it is continued, so without this a paused
  // broker would use up the whole timeout and then be killed.
  if (paused_) resume();
  // A broker that does not end within the start timeout is killed.
  process_->Stop(options_.start_timeout);
  process_.reset();
  paused_ = false;
  return true;
}

// Needs no resume first, since SIGKILL also ends a stopped process. Returns false with no broker
// held, which lets the destructor call it after stop().
bool Mosquitto::kill() {
  if (!process_) return false;
  process_->Kill();
  process_.reset();
  paused_ = false;
  return true;
}

bool Mosquitto::restart() {
  // An empty name means the constructor gave up before it had a program or a directory, so there
  // is nothing to start again.
  if (binary_.empty() || dir_.empty()) return false;
  // Does nothing when the broker has already been killed or stopped.
  stop();
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    if (start()) return true;
    // The old broker's sockets may linger for a moment; a broker that fails for another reason fails
    // the same way each time, so the deadline ends that too.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool Mosquitto::pause() {
  if (!process_ || !process_->Signal(SIGSTOP)) return false;
  // Set only once the signal was sent, because stop() relies on it to decide whether to resume.
  paused_ = true;
  return true;
}

bool Mosquitto::resume() {
  if (!process_ || !process_->Signal(SIGCONT)) return false;
  paused_ = false;
  return true;
}

}  // namespace testsupport
