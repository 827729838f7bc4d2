#include "tests/support/ejabberd.hpp"

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "tests/support/ports.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kCtl = "/usr/sbin/ejabberdctl";
constexpr const char* kErl = "/usr/bin/erl";
constexpr const char* kUser = "ejabberd";   // ejabberdctl turns root into this user
constexpr const char* kHost = "localhost";  // the one XMPP host, the server part of every login

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::geteuid());
  return pw ? pw->pw_name : "";
}

// Root's files must be the ejabberd user's, which the node runs as.
bool Own(const std::string& path) {
  if (::geteuid() != 0) return true;
  const passwd* pw = ::getpwnam(kUser);
  return pw && ::chown(path.c_str(), pw->pw_uid, pw->pw_gid) == 0;
}

bool WriteOwned(const std::string& path, const std::string& text) {
  {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    if (!out) return false;
  }
  return Own(path);
}

std::string Random(std::size_t n) {
  std::mt19937 rng(std::random_device{}());
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('a' + rng() % 26));
  return s;
}

// A YAML double-quoted scalar.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The parent of each process of the machine, from /proc/<pid>/stat, with its command name.
struct ProcInfo {
  pid_t ppid = 0;
  std::string comm;
};
std::map<pid_t, ProcInfo> Processes() {
  std::map<pid_t, ProcInfo> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    const std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so read from the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid)) continue;
    out[static_cast<pid_t>(pid)] = {static_cast<pid_t>(ppid), stat.substr(open + 1, close - open - 1)};
  }
  ::closedir(d);
  return out;
}

// `root` and every process under it.
std::vector<pid_t> Tree(pid_t root) {
  const auto all = Processes();
  std::vector<pid_t> out = {root};
  for (std::size_t i = 0; i < out.size(); ++i) {
    for (const auto& [pid, info] : all) {
      if (info.ppid == out[i]) out.push_back(pid);
    }
  }
  return out;
}

void KillTree(pid_t root) {
  for (pid_t pid : Tree(root)) ::kill(pid, SIGKILL);
}

// Whether `pid` is an Erlang node still (and not a process that took its number since).
bool IsBeam(pid_t pid) {
  return pid > 0 &&
         ReadFile("/proc/" + std::to_string(pid) + "/stat").find(" (beam.smp) ") != std::string::npos;
}

}  // namespace

std::optional<std::string> Ejabberd::Missing() {
  if (!Executable(kCtl) || !Executable(kErl)) return "no ejabberd (Debian package ejabberd)";
  if (::geteuid() != 0 && CurrentUser() != kUser) {
    return "ejabberdctl runs ejabberd only as root or as the ejabberd user";
  }
  if (::geteuid() == 0 && ::getpwnam(kUser) == nullptr) return "no ejabberd user";
  return std::nullopt;
}

Ejabberd::Ejabberd(EjabberdOptions options) : options_(std::move(options)) {
  if (auto missing = Missing()) {
    error_ = "ejabberd: " + *missing;
    return;
  }
  if (!prepare() || !write_config() || !start()) return;
  for (const auto& [user, password] : options_.users) {
    if (!ctl({"register", user, kHost, password})) {
      kill();
      return;
    }
  }
}

Ejabberd::~Ejabberd() {
  kill();
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool Ejabberd::prepare() {
  std::string tmpl = (fs::temp_directory_path() / "rc-ejabberd-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = std::string("ejabberd: cannot make a temporary directory: ") + std::strerror(errno);
    return false;
  }
  dir_ = tmpl;
  // Distinct per fixture, so that two nodes of one machine never take each other for the same.
  static int made = 0;
  node_ = "rcejabberd" + std::to_string(::getpid()) + "x" + std::to_string(++made) + "@localhost";
  port_ = FreePort();
  if (options_.tls) tls_port_ = FreePort();
  if (options_.websocket) ws_port_ = FreePort();
  if (options_.websocket_tls) wss_port_ = FreePort();
  // The node listens for its control commands here, and needs no epmd.
  dist_port_ = FreePort();
  std::error_code ec;
  fs::create_directories(dir_ + "/spool", ec);
  fs::create_directories(dir_ + "/logs", ec);
  if (ec || !Own(dir_) || !Own(dir_ + "/spool") || !Own(dir_ + "/logs")) {
    error_ = "ejabberd: cannot prepare " + dir_;
    return false;
  }
  if (!options_.certificate.empty()) {
    // Copied, since the node's user may not read the caller's folder.
    fs::copy_file(options_.certificate, dir_ + "/broker.pem", fs::copy_options::overwrite_existing, ec);
    if (ec || !Own(dir_ + "/broker.pem")) {
      error_ = "ejabberd: cannot copy " + options_.certificate + ": " + ec.message();
      return false;
    }
  }
  // ejabberdctl reads its settings from here; ERL_OPTIONS is split on blanks, unquoted.
  std::ostringstream cfg;
  cfg << "ERLANG_NODE=" << node_ << "\n"
      << "ERL_DIST_PORT=" << dist_port_ << "\n"
      << "INET_DIST_INTERFACE=127.0.0.1\n"
      << "ERL_OPTIONS=\"-setcookie " << Random(24) << "\"\n"
      << "EJABBERD_BYPASS_WARNINGS=true\n";
  // Erlang reads further arguments from vm.args (blanks and quotes escaped with a backslash): every
  // node that ejabberdctl starts, the broker and each control command, halts within a second of the
  // test process's end.
  const std::string watchdog =
      "-eval spawn(fun()->W=fun(F)->timer:sleep(1000),case\\ filelib:is_dir(\\\"/proc/" +
      std::to_string(::getpid()) + "\\\")\\ of\\ true->F(F);false->erlang:halt(1)\\ end\\ end,W(W)end)\n";
  if (!WriteOwned(dir_ + "/ejabberdctl.cfg", cfg.str()) || !WriteOwned(dir_ + "/vm.args", watchdog) ||
      !WriteOwned(dir_ + "/inetrc", "")) {
    error_ = "ejabberd: cannot write the settings in " + dir_;
    return false;
  }
  return true;
}

bool Ejabberd::set_subscribe_filters(std::vector<std::string> filters) {
  options_.subscribe_filters = std::move(filters);
  return write_config();
}

bool Ejabberd::write_config() {
  std::ostringstream y;
  y << "hosts:\n  - " << kHost << "\n"
    << "loglevel: info\n"
    << "log_rotate_count: 0\n"
    << "auth_method: internal\n"
    << "auth_password_format: plain\n";
  if (!options_.certificate.empty()) y << "certfiles:\n  - " << Quoted(dir_ + "/broker.pem") << "\n";
  y << "listen:\n";
  auto listener = [&](std::uint16_t port, bool tls, bool http) {
    if (port == 0) return;
    y << "  -\n    port: " << port << "\n    ip: \"127.0.0.1\"\n";
    if (tls) y << "    tls: true\n";
    if (http) {
      y << "    module: ejabberd_http\n    request_handlers:\n      /mqtt: mod_mqtt\n";
    } else {
      y << "    module: mod_mqtt\n";
    }
  };
  listener(port_, false, false);
  listener(tls_port_, true, false);
  listener(ws_port_, false, true);
  listener(wss_port_, true, true);
  if (options_.subscribe_filters.empty()) {
    y << "modules:\n  mod_mqtt: {}\n";
  } else {
    // A SUBSCRIBE passes when some filter covering it names a rule that allows it.
    y << "modules:\n  mod_mqtt:\n    access_subscribe:\n";
    for (const auto& f : options_.subscribe_filters) y << "      " << Quoted(f) << ": all\n";
  }
  if (!WriteOwned(dir_ + "/ejabberd.yml", y.str())) {
    error_ = "ejabberd: cannot write the configuration in " + dir_;
    return false;
  }
  return true;
}

std::vector<std::string> Ejabberd::env() const {
  return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=" + dir_, "LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
}

std::vector<std::string> Ejabberd::ctl_argv(const std::vector<std::string>& command) const {
  std::vector<std::string> argv = {"ejabberdctl",
                                   "--config-dir",
                                   dir_,
                                   "--config",
                                   dir_ + "/ejabberd.yml",
                                   "--ctl-config",
                                   dir_ + "/ejabberdctl.cfg",
                                   "--logs",
                                   dir_ + "/logs",
                                   "--spool",
                                   dir_ + "/spool"};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

bool Ejabberd::start() {
  error_.clear();
  process_ = std::make_unique<ChildProcess>(
      ServerOptions(kCtl, ctl_argv({"foreground"}), env(), dir_ + "/console.log"));
  if (!process_->ok()) {
    error_ = "ejabberd: " + process_->spawn_error();
    process_.reset();
    return false;
  }
  return wait_ready();
}

bool Ejabberd::wait_ready() {
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    if (const auto status = process_->Wait(0ms)) {
      kill();
      error_ = "ejabberd ended while starting (" + status->describe() + "); its log:\n" + Tail(log());
      return false;
    }
    bool ready = true;
    for (auto p : {port_, tls_port_, ws_port_, wss_port_})
      ready = ready && (p == 0 || Accepts("127.0.0.1", p));
    if (ready) node_pid_ = find_node();
    if (ready && node_pid_ > 0) return true;
    if (Clock::now() >= deadline) {
      kill();
      error_ = "ejabberd did not start listening in time; its log:\n" + Tail(log());
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
}

bool Ejabberd::ctl(const std::vector<std::string>& args) {
  SpawnOptions spawn{kCtl, ctl_argv(args), env()};
  spawn.die_with_parent = true;
  ChildProcess c(std::move(spawn));
  if (!c.ok()) {
    error_ = "ejabberdctl: " + c.spawn_error();
    return false;
  }
  const auto status = c.Wait(options_.start_timeout);
  if (!status) KillTree(c.pid());  // its node is in a session of its own, like the broker's
  if (!status || *status != Exited(0)) {
    error_ = "ejabberdctl " + args.front() + ": " + (status ? status->describe() : "took too long") + ": " +
             Tail(c.Stdout() + c.Stderr(), 1500);
    return false;
  }
  return true;
}

pid_t Ejabberd::find_node() const {
  if (!process_) return -1;
  for (pid_t pid : Tree(process_->pid())) {
    if (IsBeam(pid)) return pid;
  }
  return -1;
}

bool Ejabberd::stop() {
  if (!process_) return false;
  if (IsBeam(node_pid_)) ::kill(node_pid_, SIGTERM);  // the node stops cleanly
  if (!process_->Wait(options_.start_timeout)) return kill();
  process_.reset();
  node_pid_ = -1;
  return true;
}

bool Ejabberd::kill() {
  if (!process_) return false;
  // ejabberdctl's su puts the node in a session of its own, out of reach of a signal to ejabberdctl's
  // process group: every process under ejabberdctl is killed, and the node by its own number.
  if (process_->running()) KillTree(process_->pid());
  if (IsBeam(node_pid_)) ::kill(node_pid_, SIGKILL);
  process_->Kill();
  process_.reset();
  node_pid_ = -1;
  return true;
}

bool Ejabberd::restart() {
  if (dir_.empty()) return false;
  stop();
  const auto deadline = Clock::now() + options_.start_timeout;
  for (;;) {
    if (start()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(200ms);
  }
}

std::string Ejabberd::log() const {
  if (dir_.empty()) return {};
  return ReadFile(dir_ + "/console.log") + ReadFile(dir_ + "/logs/ejabberd.log");
}

}  // namespace testsupport
