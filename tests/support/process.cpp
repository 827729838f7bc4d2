#include "tests/support/process.hpp"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "tests/support/time_scale.hpp"

extern char** environ;

namespace testsupport {
namespace {

using Clock = std::chrono::steady_clock;

// Owns the ends of one pipe until they are handed over.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  ~Pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  int take_read_end() { return std::exchange(read_end, -1); }
  int take_write_end() { return std::exchange(write_end, -1); }
  void close_write_end() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// A descriptor closed when it goes out of scope.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// What the child reports through the report pipe when a step before the program fails.
struct ChildFailure {
  enum Step : int { kExec, kNetworkNamespace, kWorkingDirectory } step;
  int error;  // errno
};

std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The emulator's command, as CMake's list gave it with its items joined by '|'; empty when our
// programs run natively.
std::vector<std::string> EmulatorCommand() {
  std::vector<std::string> command;
#ifdef RC_TEST_EMULATOR
  std::string_view list = RC_TEST_EMULATOR;
  while (!list.empty()) {
    const std::size_t bar = list.find('|');
    command.emplace_back(list.substr(0, bar));
    list = bar == std::string_view::npos ? std::string_view() : list.substr(bar + 1);
  }
#endif
  return command;
}

// The machine an ELF file is built for (e_machine), or EM_NONE when it is no ELF file. The 16-bit
// field sits at the same offset in 32- and 64-bit files and, on the little-endian machines we build
// for, in the build machine's byte order.
int ElfMachine(const char* path) {
  unsigned char header[EI_NIDENT + 4] = {};
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return EM_NONE;
  const ssize_t n = ::read(fd, header, sizeof header);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof header) || std::memcmp(header, ELFMAG, SELFMAG) != 0) return EM_NONE;
  return header[EI_NIDENT + 2] | (header[EI_NIDENT + 3] << 8);
}

// A program built for the target is one of the same machine as this test, which itself runs under
// the emulator (which shows it its own executable as /proc/self/exe).
bool BuiltForTarget(const std::string& path) {
  static const int own = ElfMachine("/proc/self/exe");
  return own != EM_NONE && ElfMachine(path.c_str()) == own;
}

// The options with the emulator's command in front of a program built for the target. The program's
// argv[0] goes to the emulator's -0 (qemu-user's "argv[0] of the program"); an empty argument vector
// cannot pass through qemu-user, which always gives the program an argv[0]: it gets an empty one.
// True when it put the emulator in front.
bool ThroughEmulator(SpawnOptions& options) {
  std::vector<std::string> command = EmulatorCommand();
  if (command.empty() || !BuiltForTarget(options.path)) return false;
  const std::string argv0 = options.argv.empty() ? std::string() : options.argv.front();
  command.insert(command.end(), {"-0", argv0, options.path});
  if (!options.argv.empty()) command.insert(command.end(), options.argv.begin() + 1, options.argv.end());
  options.path = command.front();
  options.argv = std::move(command);
  return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (exited) return "exit " + std::to_string(code);
  return "signal " + std::to_string(signal) + " (" + ::strsignal(signal) + ")";
}

ChildProcess::ChildProcess(SpawnOptions options) { Spawn(std::move(options)); }

ChildProcess::ChildProcess(const std::string& path, const std::vector<std::string>& args,
                           std::vector<std::string> env) {
  SpawnOptions options{path, {path}, std::move(env)};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  Spawn(std::move(options));
}

void ChildProcess::Spawn(SpawnOptions options) {
  emulated_ = ThroughEmulator(options);
  OwnedFd log;
  if (!options.output_file.empty()) {
    log.fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log.fd < 0) {
      spawn_error_ = "open " + options.output_file + ": " + std::strerror(errno);
      return;
    }
    options.stdout_fd = options.stderr_fd = log.fd;
  }
  Pipe out, err, in, report;
  if ((options.stdout_fd < 0 && !out.open()) || (options.stderr_fd < 0 && !err.open()) ||
      (options.stdin_pipe && !in.open()) || !report.open()) {
    spawn_error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  // Everything the child needs is made here: after the fork it may only make system calls, since
  // other threads of this process may hold locks (malloc's among them) that stay taken there.
  std::vector<char*> argv = CStrings(options.argv);
  std::vector<char*> envp = CStrings(options.env);
  const int out_fd = options.stdout_fd >= 0 ? options.stdout_fd : out.write_end;
  const int err_fd = options.stderr_fd >= 0 ? options.stderr_fd : err.write_end;
  const int in_fd = in.read_end;
  const int report_fd = report.write_end;
  const pid_t parent = ::getpid();
  started_ = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    spawn_error_ = std::string("fork: ") + std::strerror(errno);
    return;
  }
  if (pid == 0) {
    auto fail = [report_fd](ChildFailure::Step step) {
      const ChildFailure failure{step, errno};
      [[maybe_unused]] const ssize_t n = ::write(report_fd, &failure, sizeof failure);
      ::_exit(127);
    };
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (options.own_process_group) ::setpgid(0, 0);
    // A test runner may block or ignore these; the child must see the defaults, since what a signal
    // does before the service installs its own handling is part of what is tested.
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGQUIT}) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.new_network_namespace && ::unshare(CLONE_NEWNET) != 0) fail(ChildFailure::kNetworkNamespace);
    const int input = in_fd >= 0 ? in_fd : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input >= 0) ::dup2(input, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // Sockets, listeners and pipes of the parent must not live on in the child; the report pipe
    // closes with the exec.
    if (report_fd > 3) ::close_range(3, static_cast<unsigned>(report_fd - 1), 0);
    ::close_range(static_cast<unsigned>(report_fd + 1), ~0u, 0);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) fail(ChildFailure::kWorkingDirectory);
    ::execve(options.path.c_str(), argv.data(), envp.data());
    fail(ChildFailure::kExec);
  }
  // The exec closed the report pipe, or the child wrote why it failed.
  report.close_write_end();
  ChildFailure failure{};
  ssize_t n;
  while ((n = ::read(report.read_end, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const char* why = std::strerror(failure.error);
    switch (failure.step) {
      case ChildFailure::kNetworkNamespace:
        spawn_error_ = std::string("unshare of the network namespace: ") + why;
        break;
      case ChildFailure::kWorkingDirectory:
        spawn_error_ = "chdir " + options.cwd + ": " + why;
        break;
      default:
        spawn_error_ = "exec " + options.path + ": " + why;
        break;
    }
    return;
  }
  pid_ = pid;
  out_fd_ = out.take_read_end();
  err_fd_ = err.take_read_end();
  in_fd_ = in.take_write_end();
  // The write ends close with the Pipe objects, so end of file comes when the child is gone.
  if (out_fd_ < 0 && err_fd_ < 0) {
    drained_ = true;  // nothing to capture
  } else {
    reader_ = std::thread([this] { Capture(); });
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
  if (in_fd_ >= 0) ::close(in_fd_);
}

void ChildProcess::Ended(ExitStatus status) {
  status_ = status;
  if (in_fd_ >= 0) ::close(in_fd_);
  in_fd_ = -1;
}

void ChildProcess::Capture() {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  std::string* buffers[2] = {&out_, &err_};
  int open = (out_fd_ >= 0) + (err_fd_ >= 0);
  char chunk[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll ignores negative descriptors
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      buffers[i]->append(chunk, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  drained_ = true;
  cv_.notify_all();
}

bool ChildProcess::Signal(int sig) {
  if (pid_ <= 0 || status_) return false;
  return ::kill(pid_, sig) == 0;
}

bool ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return true;
  Signal(SIGTERM);
  if (Wait(grace)) return true;
  Kill();
  return false;
}

bool ChildProcess::Kill() {
  if (pid_ <= 0 || status_) return false;
  Signal(SIGKILL);
  // SIGKILL cannot be ignored; the wait only covers the kernel tearing the process down.
  Wait(std::chrono::seconds(30));
  return true;
}

bool ChildProcess::running() { return pid_ > 0 && !Wait(std::chrono::milliseconds(0)); }

std::string ChildProcess::how_ended() const {
  if (pid_ <= 0) return "not started";
  return status_ ? status_->describe() : "running";
}

std::chrono::milliseconds ChildProcess::Stretched(std::chrono::milliseconds timeout) const {
  if (!emulated_ || timeout <= std::chrono::milliseconds(0) || timeout >= std::chrono::hours(1))
    return timeout;
  return Scaled(timeout);
}

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  timeout = Stretched(timeout);
  const auto deadline = Clock::now() + timeout;
  // Polling waitpid keeps this free of SIGCHLD handling, which the test process may not own.
  while (!status_) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      Ended(WIFEXITED(st) ? Exited(WEXITSTATUS(st)) : Killed(WTERMSIG(st)));
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, deadline, [&] { return drained_; });
  return status_;
}

bool ChildProcess::WaitForText(const std::string& buffer, std::string_view text,
                               std::chrono::milliseconds timeout) {
  timeout = Stretched(timeout);
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return buffer.find(text) != std::string::npos || drained_; });
  return buffer.find(text) != std::string::npos;
}

bool ChildProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForText(err_, text, timeout);
}

bool ChildProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) {
  return WaitForText(out_, text, timeout);
}

std::string ChildProcess::Stdout() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return err_;
}

std::vector<std::string> TargetCommand(const std::string& path) {
  SpawnOptions options{path, {path}, {}};
  ThroughEmulator(options);
  return options.argv;
}

bool Emulated() { return !EmulatorCommand().empty(); }

SpawnOptions ServerOptions(std::string path, std::vector<std::string> argv, std::vector<std::string> env,
                           std::string log) {
  SpawnOptions options{std::move(path), std::move(argv), std::move(env)};
  options.output_file = std::move(log);
  options.die_with_parent = true;
  options.own_process_group = true;
  return options;
}

std::vector<std::string> CleanEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    // The service reads MQTT_* and, for its connection, the proxy variables: keep both out of the way.
    if (name.starts_with("MQTT_")) continue;
    // Nor may it talk to the service manager of whatever runs the tests, or take its journal.
    if (name == "NOTIFY_SOCKET" || name.starts_with("WATCHDOG_") || name == "JOURNAL_STREAM") continue;
    if (StartsWithNoCase(name, "all_proxy") || StartsWithNoCase(name, "no_proxy") ||
        StartsWithNoCase(name, "http_proxy") || StartsWithNoCase(name, "https_proxy"))
      continue;
    env.emplace_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::size_t CountOf(std::string_view haystack, std::string_view needle) {
  if (needle.empty()) return 0;
  std::size_t count = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size()))
    ++count;
  return count;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Tail(const std::string& text, std::size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace testsupport
