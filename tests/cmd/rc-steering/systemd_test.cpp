// The rc-steering binary under a service manager, against the scripted fake broker: a datagram socket
// of the test's own as NOTIFY_SOCKET (a path and an abstract name) for readiness, status texts, the stop
// and the watchdog's pings (and their absence while a handler hangs, with a test build of the command);
// standard error and output as pipes that nobody reads; the journal's priority prefixes with a
// JOURNAL_STREAM of the test's own; and the threads' scheduling that the real-time drop-in asks for.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/thread_scheduling.hpp"
#include "tests/cmd/rc-steering/harness.hpp"
#include "tests/support/fake_broker.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mqtt::packet::Type;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;
using testsupport::FakeBroker;
using testsupport::On;
using testsupport::Reply;
using testsupport::SpawnOptions;

const Topics kTopics = MakeTopics("sd");
const std::string kStuckBinary = RC_STEERING_STUCK_BINARY;

// A temporary directory, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    path_ = (std::filesystem::temp_directory_path() / "rc-steering-sd-XXXXXX").string();
    if (!::mkdtemp(path_.data())) path_.clear();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A datagram socket that plays the service manager: it records every notification with the time it
// came. Thread-safety: the accessors are safe from any thread; the reading runs on its own thread.
class NotifySocket {
 public:
  enum class Form { kPath, kAbstract };
  struct Note {
    Clock::time_point at;
    std::string text;
  };

  explicit NotifySocket(Form form) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (form == Form::kPath) {
      name_ = dir_.path() + "/notify";
      std::memcpy(addr.sun_path, name_.c_str(), name_.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + 1);
    } else {
      const std::string abstract = "rc-steering-test-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(Clock::now().time_since_epoch().count());
      name_ = "@" + abstract;
      std::memcpy(addr.sun_path + 1, abstract.c_str(), abstract.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    }
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
    ok_ = true;
    reader_ = std::thread([this] { Read(); });
  }
  ~NotifySocket() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
  }

  bool ok() const { return ok_; }
  std::string env() const { return "NOTIFY_SOCKET=" + name_; }

  std::vector<Note> notes() const {
    std::lock_guard lock(mu_);
    return notes_;
  }
  // The notes whose text starts with `head`, received in [from, to).
  std::vector<Note> notes(std::string_view head, Clock::time_point from = {},
                          Clock::time_point to = Clock::time_point::max()) const {
    std::vector<Note> out;
    for (auto& n : notes())
      if (n.text.starts_with(head) && n.at >= from && n.at < to) out.push_back(n);
    return out;
  }
  // Waits until a note starting with `head` and holding `part` came at `from` or later; returns it.
  std::optional<Note> WaitFor(std::string_view head, std::string_view part = {},
                              std::chrono::milliseconds timeout = kDeadline,
                              Clock::time_point from = {}) const {
    const auto end = Clock::now() + timeout;
    for (;;) {
      for (auto& n : notes(head, from))
        if (n.text.find(part) != std::string::npos) return n;
      if (Clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Every text, one per line, for failure messages.
  std::string Dump() const {
    std::string out;
    for (auto& n : notes()) out += n.text + "\n";
    return out;
  }

 private:
  void Read() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) continue;
      std::lock_guard lock(mu_);
      notes_.push_back({Clock::now(), std::string(buf, static_cast<std::size_t>(n))});
    }
  }

  TempDir dir_;
  std::string name_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<Note> notes_;
  std::thread reader_;
};

// The longest time between two consecutive notes of `notes`, from `from` on.
Clock::duration LongestGap(const std::vector<NotifySocket::Note>& notes, Clock::time_point from,
                           Clock::time_point to) {
  Clock::duration longest{0};
  Clock::time_point last = from;
  for (auto& n : notes) {
    if (n.at < from || n.at >= to) continue;
    longest = std::max(longest, n.at - last);
    last = n.at;
  }
  return std::max(longest, to - last);
}

std::string Port(const FakeBroker& broker) { return std::to_string(broker.port()); }

// Waits for the three subscriptions and a radio-command message forwarded.
::testing::AssertionResult Forwarding(FakeBroker& broker, ChildProcess& child, const std::string& probe) {
  if (!broker.wait_for_packets(Type::kSubscribe, 3, kDeadline))
    return ::testing::AssertionFailure() << "no subscriptions; stderr:\n" << child.Stderr();
  const std::size_t before = broker.count(Type::kPublish);
  if (!broker.publish(kTopics.rc, probe) || !broker.wait_for_packets(Type::kPublish, before + 1, kDeadline))
    return ::testing::AssertionFailure() << "nothing forwarded; stderr:\n" << child.Stderr();
  if (broker.packets(Type::kPublish).back().payload != probe)
    return ::testing::AssertionFailure() << "forwarded something else than " << probe;
  return ::testing::AssertionSuccess();
}

TEST(Notify, ReadyOnlyOnceEverySubscriptionIsAnsweredThenStatusFollowsModeAndConnection) {
  FakeBroker broker;
  broker.queue_replies(On::kSubscribe, {Reply::answer(), Reply::answer(), Reply::answer().after(1500ms)});
  NotifySocket manager(NotifySocket::Form::kPath);
  ASSERT_TRUE(manager.ok());
  // Credentials in the URI: the status texts must show the broker without them.
  const std::string uri = "tcp://car:s3cret@127.0.0.1:" + Port(broker);
  ChildProcess child(kBinary, ServiceArgs(uri, kTopics), CleanEnv({manager.env()}));
  ASSERT_TRUE(child.ok()) << child.spawn_error();

  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 3, kDeadline)) << child.Stderr();
  std::this_thread::sleep_for(1s);  // the third SUBACK is still held back
  EXPECT_THAT(manager.notes("READY=1"), testing::IsEmpty()) << manager.Dump();
  auto ready = manager.WaitFor("READY=1");
  ASSERT_TRUE(ready) << manager.Dump() << child.Stderr();
  const std::string shown = "tcp://127.0.0.1:" + Port(broker);
  EXPECT_EQ(ready->text,
            "READY=1\nSTATUS=connected to " + shown + "; drive mode USER: forwarding radio-command steering");
  EXPECT_EQ(manager.notes("READY=1").size(), 1u);

  struct ModeCase {
    std::string payload, shown;
  };
  const ModeCase modes[] = {
      {std::string("\x08\x02", 2), "drive mode PILOT: forwarding autopilot steering"},
      {"", "drive mode INVALID: forwarding nothing"},
      {std::string("\x08\x07", 2), "drive mode 7: forwarding nothing"},
      {std::string("\x08\x01", 2), "drive mode USER: forwarding radio-command steering"},
  };
  for (const auto& m : modes) {
    SCOPED_TRACE(m.shown);
    const std::size_t before = manager.notes("STATUS=").size();
    ASSERT_TRUE(broker.publish(kTopics.driveMode, m.payload));
    ASSERT_TRUE(manager.WaitFor("STATUS=connected to " + shown + "; " + m.shown)) << manager.Dump();
    EXPECT_EQ(manager.notes("STATUS=").size(), before + 1) << manager.Dump();
  }

  // The broker goes away: reconnecting, with the pause before the next attempt and why the last failed.
  broker.stop_accepting();
  ASSERT_TRUE(broker.drop_connection());
  const std::string reconnecting = "STATUS=reconnecting to " + shown + ": next attempt ";
  auto lost = manager.WaitFor(reconnecting);
  ASSERT_TRUE(lost) << manager.Dump();
  EXPECT_THAT(lost->text, HasSubstr("; drive mode USER: forwarding radio-command steering"));
  auto refused = manager.WaitFor(reconnecting + "in ", "connection refused", kDeadline, lost->at);
  ASSERT_TRUE(refused) << manager.Dump();
  ASSERT_TRUE(broker.start_accepting());
  ASSERT_TRUE(manager.WaitFor("STATUS=connected to " + shown + "; drive mode USER", {}, 30s, refused->at))
      << manager.Dump();

  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << child.Stderr();
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  EXPECT_EQ(manager.notes("STOPPING=1").size(), 1u) << manager.Dump();
  EXPECT_THAT(manager.Dump(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(manager.Dump(), Not(HasSubstr("car@")));
}

TEST(Notify, WatchdogPingsAtLeastEveryHalfIntervalOnlyWhenTheWatchdogIsOurs) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool pings;
  };
  const Case cases[] = {
      {"ours", {"WATCHDOG_USEC=2000000"}, true},
      {"another process's", {"WATCHDOG_USEC=2000000", "WATCHDOG_PID=1"}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    NotifySocket manager(NotifySocket::Form::kAbstract);
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> env = c.env;
    env.push_back(manager.env());
    ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv(env));
    ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Dump() << child.Stderr();
    const auto from = Clock::now();
    std::this_thread::sleep_for(3s);
    const auto to = Clock::now();
    const auto pings = manager.notes("WATCHDOG=1", from, to);
    if (c.pings) {
      EXPECT_GE(pings.size(), 3u) << manager.Dump();
      EXPECT_LE(LongestGap(pings, from, to), 1s) << manager.Dump();
    } else {
      EXPECT_THAT(manager.notes("WATCHDOG=1"), testing::IsEmpty()) << manager.Dump();
    }
    ASSERT_TRUE(child.Signal(SIGTERM));
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Exited(0));
  }
}

TEST(Notify, NoPingsWhileAHandlerHangsAndPingsAgainOnceItReturns) {
  FakeBroker broker;
  NotifySocket manager(NotifySocket::Form::kPath);
  ASSERT_TRUE(manager.ok());
  ChildProcess child(kStuckBinary, ServiceArgs(broker.uri(), kTopics),
                     CleanEnv({manager.env(), "WATCHDOG_USEC=1000000"}));
  ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Dump() << child.Stderr();
  ASSERT_TRUE(Forwarding(broker, child, "before"));
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1"));

  // The handler holds the delivery thread for 5 s; past half the interval (0.5 s) the pings stop.
  const auto hung = Clock::now();
  ASSERT_TRUE(broker.publish(kTopics.rc, "hang"));
  // From 2 s on the pings must have stopped, even when the hang began a second late; it lasts past 4.5 s.
  std::this_thread::sleep_for(4500ms);
  EXPECT_THAT(manager.notes("WATCHDOG=1", hung + 2s, hung + 4500ms), testing::IsEmpty()) << manager.Dump();
  // Once it returns, the service is well again.
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 2, kDeadline)) << child.Stderr();
  const auto returned = Clock::now();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(manager.notes("WATCHDOG=1", returned).empty()) << manager.Dump();

  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, Exited(0));
}

TEST(Notify, WithoutASocketOrWithOneThatLeadsNowhereNothingChanges) {
  TempDir dir;
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{},
        {"NOTIFY_SOCKET=" + dir.path() + "/nobody", "WATCHDOG_USEC=100000"},
        {"NOTIFY_SOCKET=@rc-steering-test-nobody-listens"}}) {
    SCOPED_TRACE(env.empty() ? "no socket" : env[0]);
    FakeBroker broker;
    ChildProcess child(kBinary, ServiceArgs(broker.uri(), kTopics), CleanEnv(env));
    ASSERT_TRUE(Forwarding(broker, child, "probe"));
    ASSERT_TRUE(child.Signal(SIGTERM));
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Exited(0)) << child.Stderr();
    const std::string err = child.Stderr();
    EXPECT_EQ(CountOf(err, "\n"), 4u) << err;  // three registrations and the stop
    EXPECT_EQ(CountOf(err, " Register callback on topic "), 3u) << err;
    EXPECT_EQ(CountOf(err, " Stop steering service\n"), 1u) << err;
    EXPECT_EQ(child.Stdout(), "");
  }
}

// The scheduling policy and real-time priority of each thread of `pid` (/proc/PID/task/*/stat, the
// 41st and 40th fields).
std::vector<std::pair<int, int>> ThreadPolicies(pid_t pid) {
  std::vector<std::pair<int, int>> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = testsupport::ReadFile(task.path().string() + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // from the third field, the state
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() > 38) out.emplace_back(std::stoi(f[38]), std::stoi(f[37]));
  }
  return out;
}

std::size_t CountPolicy(const std::vector<std::pair<int, int>>& threads, int policy, int priority) {
  return static_cast<std::size_t>(
      std::count(threads.begin(), threads.end(), std::pair<int, int>(policy, priority)));
}

// RC_STEERING_SCHEDULING, which only the real-time drop-in sets, gives each named thread its policy:
// real time for the io and delivery threads (the threads they start, Asio's resolver, run normal), or
// normal again for the notification and log threads of a process started under SCHED_FIFO. What
// cannot be applied (a value that does not parse; a policy refused, as for a user without the right
// to real-time scheduling) costs one warning line and nothing else: the service forwards as ever.
TEST(Scheduling, TheVariableSetsEachNamedThreadsPolicyAndWhatCannotBeAppliedIsAWarning) {
  const bool privileged = [] {
    rc::Error err;
    std::thread([&] { err = rc::ApplyThreadPolicy({rc::ThreadPolicy::Kind::kFifo, 1}); }).join();
    return !err;
  }();
  struct Case {
    std::string name;
    std::vector<std::string> launcher;  // run the service through this command
    std::string value;
    std::size_t fifo1, fifo2, other;  // threads under each policy; SIZE_MAX: any number
    std::string warning;              // the warning line's text, empty for none
  };
  constexpr std::size_t kAny = SIZE_MAX;
  const std::string refused =
      "RC_STEERING_SCHEDULING=\"io=fifo:1,delivery=fifo:2\": io=fifo:1 refused: "
      "Operation not permitted; delivery=fifo:2 refused: Operation not permitted; those "
      "threads run as the process was started";
  std::vector<Case> cases = {
      {"io and delivery real time",
       {},
       "io=fifo:1,delivery=fifo:2",
       privileged ? 1u : 0u,
       privileged ? 1u : 0u,
       kAny,
       privileged ? "" : refused},
      {"a value that does not parse",
       {},
       "io=fifo:1,delivery=fast",
       0,
       0,
       kAny,
       "RC_STEERING_SCHEDULING=\"io=fifo:1,delivery=fast\": \"delivery=fast\": unknown policy "
       "(fifo:PRIORITY, "
       "rr:PRIORITY or other); ignored, every thread runs as the process was started"},
  };
  if (privileged && std::filesystem::exists("/usr/bin/chrt"))
    cases.push_back({"the process under fifo, notify and log taken back",
                     {"/usr/bin/chrt", "-f", "1"},
                     "notify=other,log=other",
                     kAny,
                     0,
                     2,
                     ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    NotifySocket manager(NotifySocket::Form::kAbstract);  // so that the notification thread runs
    ASSERT_TRUE(manager.ok());
    std::vector<std::string> argv = c.launcher;
    if (argv.empty()) {
      argv.push_back(kBinary);
    } else {
      for (auto& a : testsupport::TargetCommand(kBinary)) argv.push_back(a);  // the launcher execs it
    }
    for (auto& a : ServiceArgs(broker.uri(), kTopics)) argv.push_back(a);
    ChildProcess child(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                       CleanEnv({manager.env(), "RC_STEERING_SCHEDULING=" + c.value}));
    ASSERT_TRUE(child.ok()) << child.spawn_error();
    ASSERT_TRUE(Forwarding(broker, child, "probe"));
    ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Dump();
    const auto threads = ThreadPolicies(child.pid());
    ASSERT_GE(threads.size(), 5u);  // main, io, delivery, notifications, standard error at least
    if (c.fifo1 != kAny) {
      EXPECT_EQ(CountPolicy(threads, SCHED_FIFO, 1), c.fifo1);
    }
    if (c.fifo2 != kAny) {
      EXPECT_EQ(CountPolicy(threads, SCHED_FIFO, 2), c.fifo2);
    }
    if (c.other != kAny) {
      EXPECT_EQ(CountPolicy(threads, SCHED_OTHER, 0), c.other);
    }
    if (c.launcher.empty()) {
      EXPECT_EQ(CountPolicy(threads, SCHED_OTHER, 0) + c.fifo1 + c.fifo2, threads.size());
    }
    ASSERT_TRUE(child.Signal(SIGTERM));
    auto status = child.Wait(kDeadline);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, Exited(0)) << child.Stderr();
    const std::string err = child.Stderr();
    EXPECT_EQ(CountOf(err, "\n"), c.warning.empty() ? 4u : 5u) << err;
    if (!c.warning.empty()) {
      EXPECT_THAT(err, HasSubstr(" " + c.warning + "\n"));
    }
  }
}

// A pipe whose read end the test holds and never reads.
struct UnreadPipe {
  UnreadPipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~UnreadPipe() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  int fds[2];
};

TEST(Output, StandardErrorAndOutputNobodyReadsCostLinesNotRoutingWatchdogOrStop) {
  FakeBroker broker;
  NotifySocket manager(NotifySocket::Form::kAbstract);
  ASSERT_TRUE(manager.ok());
  UnreadPipe err, out;
  ASSERT_GE(err.fds[1], 0);
  ASSERT_GE(out.fds[1], 0);
  SpawnOptions options;
  options.path = kBinary;
  options.argv = {kBinary};
  for (auto& a : ServiceArgs(broker.uri(), kTopics)) options.argv.push_back(a);
  options.env = CleanEnv({manager.env(), "WATCHDOG_USEC=2000000"});
  options.stderr_fd = err.fds[1];
  options.stdout_fd = out.fds[1];
  ChildProcess child(options);
  ASSERT_TRUE(child.ok()) << child.spawn_error();
  ::close(err.fds[1]);
  ::close(out.fds[1]);
  err.fds[1] = out.fds[1] = -1;
  ASSERT_TRUE(manager.WaitFor("READY=1")) << manager.Dump();

  // One error line each, ten times what the pipe holds; and stray messages for standard output.
  const auto flood = Clock::now();
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(broker.publish(kTopics.driveMode, "\xff")) << i;
  const std::string stray(1024, 's');
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(broker.publish("sd/elsewhere", stray)) << i;
  ASSERT_TRUE(Forwarding(broker, child, "after the flood"));
  auto dropped = manager.WaitFor("STATUS=", "lines of standard error dropped");
  ASSERT_TRUE(dropped) << manager.Dump();
  EXPECT_TRUE(manager.WaitFor("STATUS=", "lines of standard output dropped")) << manager.Dump();
  std::this_thread::sleep_for(2s);
  const auto now = Clock::now();
  EXPECT_LE(LongestGap(manager.notes("WATCHDOG=1"), flood, now), 1s) << manager.Dump();

  const auto signalled = Clock::now();
  ASSERT_TRUE(child.Signal(SIGTERM));
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the stop hangs";
  EXPECT_EQ(*status, Exited(0)) << status->describe();
  EXPECT_LT(Clock::now() - signalled, testsupport::Scaled(5s));
  EXPECT_EQ(manager.notes("STOPPING=1").size(), 1u);
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
}

// A fatal line meets a standard error that takes nothing more (a pipe filled before the start): the
// process still ends with status 1, after the bounded wait for its queue.
TEST(Output, AFatalLineBehindAFullStandardErrorStillEndsTheProcessPromptly) {
  UnreadPipe err;
  ASSERT_GE(err.fds[1], 0);
  ASSERT_EQ(::fcntl(err.fds[1], F_SETFL, O_NONBLOCK), 0);
  while (::write(err.fds[1], "f", 1) == 1) {
  }
  ASSERT_EQ(::fcntl(err.fds[1], F_SETFL, 0), 0);
  Listener refused;
  refused.Close();  // nothing listens there: the connection fails at once
  SpawnOptions options;
  options.path = kBinary;
  options.argv = {kBinary};
  for (auto& a : ServiceArgs(refused.uri(), kTopics)) options.argv.push_back(a);
  options.env = CleanEnv();
  options.stderr_fd = err.fds[1];
  const auto started = Clock::now();
  ChildProcess child(options);
  ASSERT_TRUE(child.ok()) << child.spawn_error();
  auto status = child.Wait(kDeadline);
  ASSERT_TRUE(status.has_value()) << "the fatal path hangs on standard error";
  EXPECT_EQ(*status, Exited(1)) << status->describe();
  EXPECT_LT(Clock::now() - started, testsupport::Scaled(5s));
}

// "<device>:<inode>" of `path`.
std::string DeviceInode(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Runs the service with standard error appended to `log` and JOURNAL_STREAM naming `stream`: a run that
// logs the start, an undecodable drive mode, a refused resubscription and the stop; then a start whose
// subscription is refused (the levelled info line, then the fatal line). Returns what standard error got.
std::string RunWithJournalStream(const std::string& log, const std::string& stream) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  const std::string journal = "JOURNAL_STREAM=" + DeviceInode(stream);
  {
    FakeBroker broker;
    SpawnOptions options;
    options.path = kBinary;
    options.argv = {kBinary};
    for (auto& a : ServiceArgs(broker.uri(), kTopics)) options.argv.push_back(a);
    options.env = CleanEnv({journal});
    options.stderr_fd = fd;
    ChildProcess child(options);
    EXPECT_TRUE(Forwarding(broker, child, "probe"));
    EXPECT_TRUE(broker.publish(kTopics.driveMode, "\xff"));
    broker.queue_replies(On::kSubscribe, {Reply::answer(0x80)});
    EXPECT_TRUE(broker.drop_connection());
    EXPECT_TRUE(broker.wait_for(
        [&] { return testsupport::ReadFile(log).find("unable to register") != std::string::npos; },
        kDeadline));
    EXPECT_TRUE(child.Signal(SIGTERM));
    EXPECT_EQ(child.Wait(kDeadline), Exited(0));
  }
  {
    FakeBroker broker;
    broker.queue_replies(On::kSubscribe, {Reply::answer(0x80)});
    SpawnOptions options;
    options.path = kBinary;
    options.argv = {kBinary};
    for (auto& a : ServiceArgs(broker.uri(), kTopics)) options.argv.push_back(a);
    options.env = CleanEnv({journal});
    options.stderr_fd = fd;
    ChildProcess child(options);
    EXPECT_EQ(child.Wait(kDeadline), Exited(1));
  }
  ::close(fd);
  return testsupport::ReadFile(log);
}

TEST(Journal, EachLineStartsWithItsPriorityWhenJournalStreamNamesStandardError) {
  TempDir dir;
  const std::string log = dir.path() + "/stderr";
  const std::vector<std::string> lines = Lines(RunWithJournalStream(log, log));
  // Each line's priority by what follows its prefix; the text after it is the usual line.
  struct Want {
    std::string_view prefix, part;
  };
  const Want wants[] = {
      {"<6>", " Register callback on topic sd/drive-mode"},
      {"<3>time=", " level=error msg=\"unable to unmarshal protobuf events.DriveModeMessage message: "},
      {"<4>", " unable to register callback on topic sd/drive-mode: subscription refused by the broker"},
      {"<6>", " Stop steering service"},
      {"<6>time=", " level=info msg=\"unable to rgeister callbacks: unable to register callback on topic "},
      {"<3>", " unable to start service: unable to register callback on topic sd/drive-mode: "},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(std::string(w.part));
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.find(w.part) != std::string::npos; });
    ASSERT_NE(it, lines.end()) << testing::PrintToString(lines);
    EXPECT_THAT(*it, StartsWith(w.prefix));
  }
  for (const auto& l : lines) EXPECT_THAT(l, testing::MatchesRegex("<[2-7]>.*")) << l;
}

TEST(Journal, NoPrefixWhenJournalStreamNamesAnotherFile) {
  TempDir dir;
  const std::string log = dir.path() + "/stderr", other = dir.path() + "/other";
  { std::ofstream(other) << ""; }
  const std::vector<std::string> lines = Lines(RunWithJournalStream(log, other));
  ASSERT_GE(lines.size(), 6u);
  for (const auto& l : lines) EXPECT_THAT(l, Not(StartsWith("<"))) << l;
}

}  // namespace
}  // namespace e2e
