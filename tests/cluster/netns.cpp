/*
 * Builds a small virtual network with command-line tools: a bridge in the test's namespace and, in
 * a second namespace kept alive by a sleeping process, the service's end of a veth pair.
 * EnterOwnNamespace comes first, then a Link is made, and InService gives the command prefix that
 * starts a program at the far end. Cut and Heal add and delete a firewall table there, while Delay
 * and NoDelay reroute the near end through a delaying wire and back. Commands run through Exec,
 * which leaves the reason for a failure in error_.
 */
#include "tests/cluster/netns.hpp"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace cluster {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::ServerOptions;

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kNft = "/usr/sbin/nft";
constexpr const char* kVdeSwitch = "/usr/bin/vde_switch";
constexpr const char* kWirefilter = "/usr/bin/wirefilter";
constexpr const char* kSleep = "/usr/bin/sleep";

const std::vector<std::string> kEnv = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};

bool Executable(const char* path) { return ::access(path, X_OK) == 0; }

// Drops everything through the service's end of the link, both ways.
constexpr const char* kCutRules =
    "table inet rc_cut {\n"
    "  chain in { type filter hook input priority 0; policy accept; iifname \"eth0\" drop; }\n"
    "  chain out { type filter hook output priority 0; policy accept; oifname \"eth0\" drop; }\n"
    "}\n";

}  // namespace

// Returns the reason it cannot be done, or an empty string once the calling thread is in the new
// namespace. The cheap checks come before unshare, so a machine without the tools stays in its old
// namespace.
std::string Link::EnterOwnNamespace() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (!Executable(kIp) || !Executable(kNsenter)) return "no ip (iproute2) or nsenter (util-linux) program";
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot make a network namespace: ") + std::strerror(errno);
  }
  // A new network namespace starts with its loopback down. The child inherits the namespace, so
  // this acts on the new one.
  ChildProcess up(kIp, {"link", "set", "lo", "up"}, kEnv);
  const auto status = up.Wait(10s);
  if (!status || *status != testsupport::Exited(0)) return "cannot bring up the loopback: " + up.Stderr();
  return {};
}

std::string Link::CutUnavailable() {
  return Executable(kNft) ? "" : "no nft program (Debian package nftables)";
}

std::string Link::DelayUnavailable() {
  return Executable(kVdeSwitch) && Executable(kWirefilter)
             ? ""
             : "no vde_switch or wirefilter (Debian package vde2)";
}

Link::Link() {
  std::string tmpl = (fs::temp_directory_path() / "rc-link-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = std::string("mkdtemp: ") + std::strerror(errno);
    return;
  }
  dir_ = tmpl;
  // A namespace lasts while a process is in it. This one does nothing else, and its pid names the
  // namespace for ip and nsenter.
  auto holder = ServerOptions(kSleep, {"sleep", "infinity"}, kEnv, dir_ + "/holder.log");
  holder.new_network_namespace = true;
  // The namespace exists once the spawn returns: the child unshares before its exec.
  holder_ = std::make_unique<ChildProcess>(std::move(holder));
  if (!holder_->ok()) {
    error_ = "cannot make the link: " + holder_->spawn_error();
    return;
  }
  const std::string pid = std::to_string(holder_->pid());
  // The order matters: the bridge must exist before vsvc joins it, and eth0 is created directly in
  // the holder's namespace, so the later steps on it run there. Both addresses are in one /24, so
  // no route is needed. The chain stops at the first failure, leaving that command in error_.
  const bool ok = Ip({"link", "add", "br0", "type", "bridge"}) &&
                  Ip({"addr", "add", std::string(kBrokerAddress) + "/24", "dev", "br0"}) &&
                  Ip({"link", "set", "br0", "up"}) &&
                  Ip({"link", "add", "vsvc", "type", "veth", "peer", "name", "eth0", "netns", pid}) &&
                  Ip({"link", "set", "vsvc", "master", "br0", "up"}) &&
                  Ip({"addr", "add", std::string(kServiceAddress) + "/24", "dev", "eth0"}, true) &&
                  Ip({"link", "set", "eth0", "up"}, true) && Ip({"link", "set", "lo", "up"}, true);
  if (!ok) error_ = "cannot make the link: " + error_;
  made_ = ok;
}

Link::~Link() {
  filter_.reset();  // each killed and reaped
  hub_.reset();
  holder_.reset();  // its namespace, and the veth pair with it, goes away
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

// Needs a running holder, since the path goes through its /proc entry. The closing "--" keeps the
// options of the program that follows from being read by nsenter.
std::vector<std::string> Link::InService() const {
  return {kNsenter, "--net=/proc/" + std::to_string(holder_->pid()) + "/ns/net", "--"};
}

// The first word becomes the program to start and the rest its arguments: inside the service's
// namespace that is nsenter, with `program` further along; otherwise `program` itself. No status
// within 20 s counts as a failure.
bool Link::Exec(const std::string& program, const std::vector<std::string>& args, bool in_service) {
  std::vector<std::string> argv = in_service ? InService() : std::vector<std::string>{};
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string path = argv.front();
  argv.erase(argv.begin());
  ChildProcess p(path, argv, kEnv);
  const auto status = p.Wait(20s);
  if (status && *status == testsupport::Exited(0)) return true;
  std::string line = path;
  for (const auto& a : argv) line += " " + a;
  error_ = line + ": " + (status ? status->describe() : "took too long") + ": " + p.Stderr();
  return false;
}

bool Link::Cut() {
  const std::string rules = dir_ + "/cut.nft";
  // The temporary stream closes at the end of this statement, so the file is complete before nft
  // reads it.
  std::ofstream(rules) << kCutRules;
  cut_ = Exec(kNft, {"-f", rules}, true);
  return cut_;
}

bool Link::Heal() {
  if (!cut_) return true;
  // A failed delete leaves cut_ set, so a later Heal tries again.
  cut_ = !Exec(kNft, {"delete", "table", "inet", "rc_cut"}, true);
  return !cut_;
}

// Moves vsvc from br0 to a second bridge, so that frames pass br1, tapa, the hub, wirefilter and
// tapb before they reach br0, and the same way back. An `amount` of "20+5" is 20 ms give or take 5
// ms in each direction.
bool Link::Delay(const std::string& amount) {
  if (delayed_) NoDelay();
  const std::string sock = dir_ + "/vde";
  bool ok = Ip({"link", "add", "br1", "type", "bridge"}) && Ip({"link", "set", "br1", "up"}) &&
            Ip({"link", "set", "vsvc", "nomaster"}) && Ip({"link", "set", "vsvc", "master", "br1"}) &&
            Ip({"tuntap", "add", "dev", "tapa", "mode", "tap"}) &&
            Ip({"tuntap", "add", "dev", "tapb", "mode", "tap"}) &&
            Ip({"link", "set", "tapa", "master", "br1", "up"}) &&
            Ip({"link", "set", "tapb", "master", "br0", "up"});
  // Set even when a step above failed, so that NoDelay takes down whatever was made.
  delayed_ = true;
  if (!ok) return false;
  // Both read commands from standard input and end at its end: a pipe that stays open.
  auto hub = ServerOptions(kVdeSwitch, {"vde_switch", "--hub", "--tap", "tapa", "--sock", sock}, kEnv,
                           dir_ + "/vde_switch.log");
  hub.stdin_pipe = true;
  hub_ = std::make_unique<ChildProcess>(std::move(hub));
  if (!hub_->ok()) return error_ = hub_->spawn_error(), false;
  // Waits up to 2 s (200 times 10 ms) for the hub's control socket, which wirefilter connects to.
  for (int i = 0; i < 200 && !fs::exists(sock + "/ctl"); ++i) std::this_thread::sleep_for(10ms);
  auto filter = ServerOptions(kWirefilter, {"wirefilter", "-v", sock + ":tap://tapb", "-d", amount}, kEnv,
                              dir_ + "/wirefilter.log");
  filter.stdin_pipe = true;
  filter_ = std::make_unique<ChildProcess>(std::move(filter));
  if (!filter_->ok()) return error_ = filter_->spawn_error(), false;
  // A successful spawn only shows that the program started; one that rejects its arguments or its
  // tap ends shortly after, and its log then tells why.
  std::this_thread::sleep_for(500ms);
  if (!hub_->running() || !filter_->running()) {
    error_ = "vde_switch or wirefilter ended: " + ReadFile(dir_ + "/vde_switch.log") +
             ReadFile(dir_ + "/wirefilter.log");
    return false;
  }
  return true;
}

// The two processes end before the taps they hold open are deleted. With `ok` on the right of each
// &&, every step runs even after a failure, so one missing device does not keep vsvc from
// returning to br0.
bool Link::NoDelay() {
  if (!delayed_) return true;
  delayed_ = false;
  filter_.reset();
  hub_.reset();
  bool ok = Ip({"link", "del", "tapa"});
  ok = Ip({"link", "del", "tapb"}) && ok;
  ok = Ip({"link", "set", "vsvc", "nomaster"}) && ok;
  ok = Ip({"link", "set", "vsvc", "master", "br0"}) && ok;
  ok = Ip({"link", "del", "br1"}) && ok;
  return ok;
}

}  // namespace cluster
