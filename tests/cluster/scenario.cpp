/*
 * Runs the service under test against a RabbitMQ cluster and judges what it forwarded across
 * faults. StartService comes first and finds the node that holds the service's connection;
 * StartFlow needs that node to place the two test peers and then begins numbered traffic; Finish
 * stops the traffic, drains it and compares what was sent with what was received. The client id,
 * topics, log and notification socket derive from the scenario's name. A background thread
 * meanwhile logs the service's notifications with timestamps.
 */
#include "tests/cluster/scenario.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include <iomanip>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/support/process.hpp"

namespace cluster {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::Tail;

const char* HaproxyConfig() { return RC_HAPROXY_CONFIG; }

NotifyListener::NotifyListener(std::string socket_path, std::string log_path)
    : path_(std::move(socket_path)) {
  sockaddr_un addr{};
  // The path must leave room for the terminating zero that the zeroed address provides; one that
  // is too long is not bound and no thread is started.
  if (path_.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  path_.copy(addr.sun_path, path_.size());
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Started last, when the socket is bound, so the thread has a valid descriptor from its first
  // poll.
  thread_ = std::thread([this, log = std::move(log_path)] {
    std::ofstream out(log, std::ios::trunc);
    char buf[4096];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit lets the loop look at stop_ again while the service is silent, which
      // bounds how long the destructor waits.
      if (::poll(&p, 1, 100) <= 0) continue;
      // Does not block even if poll reported a datagram that is no longer there; otherwise the
      // thread could hang and miss stop_.
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      // The time as the nodes' logs write it (UTC), so that the lines can be set beside theirs.
      const auto now = std::chrono::system_clock::now();
      const std::time_t t = std::chrono::system_clock::to_time_t(now);
      std::tm tm{};
      ::gmtime_r(&t, &tm);
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
      // One notification may carry several assignments separated by newlines; each gets its own
      // line with the same stamp. Watchdog pings are left out because they would bury the state
      // changes.
      std::istringstream lines(std::string(buf, static_cast<std::size_t>(n)));
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("WATCHDOG=", 0) == 0) continue;
        // The padding keeps the fraction right: 1234 microseconds print as .001234. The width
        // applies to a single output, so it is set again for every line.
        out << stamp << "." << std::setw(6) << std::setfill('0') << micros << " " << line << "\n";
      }
      out.flush();
    }
  });
}

NotifyListener::~NotifyListener() {
  stop_ = true;
  // The thread is joined before the descriptor is closed, so it cannot poll a closed or reused
  // one.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void KeepLogsOnFailure(const RabbitCluster& cluster) {
  if (!::testing::Test::HasFailure()) return;
  // Must be called while a test is running, since GoogleTest has no current test info outside one.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* root = std::getenv("RC_KEEP_LOGS");
  static int kept = 0;  // one folder per failed test, even when the tests are repeated
  const std::string to = std::string(root && *root ? root : ::testing::TempDir().c_str()) + "/cluster-" +
                         info->test_suite_name() + "." + info->name() + "-" + std::to_string(::getpid()) +
                         "-" + std::to_string(++kept);
  cluster.KeepLogs(to);
  std::cout << "[cluster] the nodes', HAProxy's and the services' logs are kept in " << to << std::endl;
}

// The name must differ between scenarios that share a cluster: an MQTT broker disconnects a client
// when another connects with the same client id, and equal topics would mix their traffic.
Scenario::Scenario(RabbitCluster& cluster, std::string name)
    : cluster_(cluster),
      name_(std::move(name)),
      client_id_("cluster-" + name_),
      topics_(Topics::Under(name_)),
      output_("output-" + name_),
      publisher_("publisher-" + name_) {}

Scenario::~Scenario() {
  // The flow was given publisher_, so it is stopped here while the peers still exist.
  if (flow_) flow_->Stop();
}

::testing::AssertionResult Scenario::StartService(const Endpoint& at, std::vector<std::string> wrap) {
  // A wrapper command goes in front, so args.front() below is the wrapper when there is one and
  // the service's binary otherwise.
  std::vector<std::string> args = wrap;
  args.push_back(RC_STEERING_BINARY);
  for (const std::string& a :
       {std::string("-mqtt-broker"), "tcp://" + at.host + ":" + std::to_string(at.port),
        std::string("-mqtt-client-id"), client_id_, std::string("-mqtt-topic-steering"), topics_.steering,
        std::string("-mqtt-topic-drive-mode"), topics_.drive_mode, std::string("-mqtt-topic-rc-steering"),
        topics_.rc, std::string("-mqtt-topic-tf-steering"), topics_.tf}) {
    args.push_back(a);
  }
  // Started as a server: it dies with the test, even when the test is killed. Its log starts empty
  // (a repeated test starts it again).
  service_log_ = cluster_.dir() + "/" + name_ + "-service.log";
  std::ofstream(service_log_, std::ios::trunc);
  notify_ = std::make_unique<NotifyListener>(cluster_.dir() + "/" + name_ + "-notify.sock",
                                             cluster_.dir() + "/" + name_ + "-notify.log");
  if (!notify_->ok()) return ::testing::AssertionFailure() << "no notification socket";
  service_ = std::make_unique<testsupport::ChildProcess>(testsupport::ServerOptions(
      args.front(), args, testsupport::CleanEnv({"NOTIFY_SOCKET=" + notify_->path()}), service_log_));
  if (!service_->ok()) return ::testing::AssertionFailure() << service_->spawn_error();
  // The third "Register callback" line: every input topic is subscribed.
  const auto deadline = Clock::now() + 60s;
  while (testsupport::CountOf(service_stderr(), "Register callback on topic") < 3) {
    if (!service_->running() || Clock::now() >= deadline) {
      return ::testing::AssertionFailure()
             << "the service did not subscribe (" << service_->how_ended() << "): " << service_stderr();
    }
    std::this_thread::sleep_for(20ms);
  }
  // Uses what is left of the same 60 s. A failed listing, several connections or a port of no
  // known node is asked again until exactly one connection maps to a node.
  while (Clock::now() < deadline) {
    const auto nodes = cluster_.ConnectionsOf(client_id_);
    if (nodes && nodes->size() == 1 && nodes->front() >= 0) {
      holder_ = nodes->front();
      return ::testing::AssertionSuccess();
    }
    std::this_thread::sleep_for(200ms);
  }
  return ::testing::AssertionFailure() << "the cluster does not list the service's connection";
}

::testing::AssertionResult Scenario::StartFlow() {
  if (holder_ < 0) return ::testing::AssertionFailure() << "the service's node is not known";
  // The peers are placed away from the service's node, so a fault there does not cut them off as
  // well: with holder 0 of three nodes, the output goes to 1 and the publisher to 2. With two
  // nodes the publisher would land on the holder's node.
  const std::uint16_t output = cluster_.mqtt_port((holder_ + 1) % cluster_.size());
  const std::uint16_t publisher = cluster_.mqtt_port((holder_ + 2) % cluster_.size());
  if (rc::Error e = output_.Connect("127.0.0.1", output)) return ::testing::AssertionFailure() << e.message();
  if (rc::Error e = output_.Subscribe(topics_.steering)) return ::testing::AssertionFailure() << e.message();
  if (rc::Error e = publisher_.Connect("127.0.0.1", publisher))
    return ::testing::AssertionFailure() << e.message();
  // The flow starts only after a payload has come through, so the start-up phase does not count as
  // loss.
  if (!WaitForwarding(publisher_, output_, topics_, 60s)) {
    return ::testing::AssertionFailure() << "nothing forwarded: " << service_stderr();
  }
  flow_ = std::make_unique<Flow>(publisher_, topics_, kHz);
  flow_->Start();
  return ::testing::AssertionSuccess();
}

int Scenario::CurrentHolder() {
  const auto nodes = cluster_.ConnectionsOf(client_id_);
  // Gives -1 for a failed listing, for no connection and for several, so a caller cannot tell
  // these apart.
  return nodes && nodes->size() == 1 ? nodes->front() : -1;
}

::testing::AssertionResult Scenario::KeepPeersOff(int node, bool* moved) {
  *moved = false;
  int other = 0;
  for (Peer* p : {&output_, &publisher_}) {
    // Counted even for a peer that stays, so the two have different targets: leaving node 1 of
    // three, the output goes to 2 and the publisher to 0.
    ++other;
    if (cluster_.NodeOfPort(p->port()) != node) continue;
    const int to = (node + other) % cluster_.size();
    *moved = true;
    if (rc::Error e = p->MoveTo("127.0.0.1", cluster_.mqtt_port(to))) {
      return ::testing::AssertionFailure() << "moving a peer to node " << to + 1 << ": " << e.message();
    }
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Scenario::RenewOutput() {
  // Moving to the port it already uses makes the subscriber connect anew to the same node.
  if (rc::Error e = output_.MoveTo("127.0.0.1", output_.port()))
    return ::testing::AssertionFailure() << "renewing the output subscriber: " << e.message();
  return ::testing::AssertionSuccess();
}

long Scenario::sent_so_far() const { return flow_ ? static_cast<long>(flow_->sent().size()) : 0; }

bool Scenario::WaitForwardedAfter(long after, std::chrono::milliseconds timeout) {
  return output_.WaitFor(
      [&](std::string_view p) {
        if (p.substr(0, 3) != "rc:") return false;
        // The payload rc:42 counts as number 42, and the comparison is strict, so `after` itself
        // does not satisfy the wait. Payloads without the prefix are ignored.
        return std::stol(std::string(p.substr(3))) > after;
      },
      timeout);
}

// Needs a successful StartFlow. The flow stops before the drain, so the list of sent payloads is
// final when it is analysed; a failed drain is recorded, but the analysis is still made and
// printed.
Outcome Scenario::Finish(const std::vector<Fault>& faults) {
  flow_->Stop();
  EXPECT_TRUE(Drain(publisher_, output_, topics_, 60s)) << "the end marker never came out";
  const Outcome o = Analyse(flow_->sent(), output_.received(), faults);
  std::ostringstream row;
  row << std::fixed << std::setprecision(0);
  for (const FaultEffect& f : o.faults) {
    row << "| " << f.name << " | " << f.resume_ms << " | " << f.gap_ms << " | " << f.lost << " |\n";
  }
  std::cout << "[cluster] " << name_ << ": " << o.Describe() << "\n"
            << "| fault | resumed after (ms) | longest pause (ms) | lost |\n"
            << row.str() << "duplicated " << o.duplicated << ", reordered " << o.reordered << ", misrouted "
            << o.misrouted << "\n[cluster] " << name_ << ": the service's log:\n"
            << Tail(service_stderr(), 3000) << std::endl;
  ::testing::Test::RecordProperty("outcome", o.Describe());
  return o;
}

void Scenario::ExpectClean(const Outcome& o) {
  for (const FaultEffect& f : o.faults) {
    // A negative time stands for forwarding that never resumed after the fault.
    EXPECT_GE(f.resume_ms, 0) << f.name << ": forwarding did not resume";
  }
  EXPECT_EQ(o.duplicated, 0);
  EXPECT_EQ(o.reordered, 0);
  EXPECT_EQ(o.misrouted, 0);
  EXPECT_EQ(o.lost_outside_faults, 0) << "payloads lost that were not in flight at a fault";
  // Without this a run that received nothing could meet the zero checks on duplicates, order and
  // routing.
  EXPECT_GT(o.received, 0);
}

::testing::AssertionResult Scenario::ExpectOneSession(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string last;
  // The three listings are taken one after another, not at one instant, so while the cluster
  // settles they may disagree; the loop repeats until a single round shows the expected state. On
  // failure `last` describes the final round.
  while (Clock::now() < deadline) {
    const auto connections = cluster_.ConnectionsOf(client_id_);
    const auto queues = cluster_.QueuesOf(client_id_);
    const auto bindings = cluster_.BindingsOf(client_id_);
    if (connections && queues && bindings) {
      // One binding per input topic.
      if (connections->size() == 1 && queues->size() == 1 && queues->front() == 1 && *bindings == 3) {
        return ::testing::AssertionSuccess();
      }
      last = std::to_string(connections->size()) + " connections, " + std::to_string(queues->size()) +
             " queues" +
             (queues->empty() ? "" : " (first with " + std::to_string(queues->front()) + " consumers)") +
             ", " + std::to_string(*bindings) + " bindings";
    } else {
      last = "listing failed: " + cluster_.error();
    }
    std::this_thread::sleep_for(1s);
  }
  return ::testing::AssertionFailure() << "the cluster kept " << last;
}

void Scenario::StopService() {
  if (!service_) return;
  service_->Signal(SIGTERM);
  // An expectation rather than an assertion, so the exit status below is checked as well and the
  // service's log is printed with it.
  EXPECT_TRUE(service_->Wait(30s).has_value()) << "still running 30 s after SIGTERM";
  EXPECT_EQ(service_->how_ended(), "exit 0") << service_stderr();
}

// Reads the file again at each call, so the waiting loops see new lines; before StartService it is
// empty.
std::string Scenario::service_stderr() const { return service_log_.empty() ? "" : ReadFile(service_log_); }

}  // namespace cluster
