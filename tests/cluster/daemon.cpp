/*
 * Runs one child process at a time through fork and execve and follows it by pid_, the state the
 * methods share. Start sets pid_; Reap alone resets it to -1, when it collects the exit status,
 * fills end_ and closes the input pipe. An ended process therefore remains a zombie until running,
 * WaitEnd, Stop, Kill or a new Start gets to Reap.
 */
#include "tests/cluster/daemon.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace cluster {

using Clock = std::chrono::steady_clock;

namespace {

// The pointers lead into `strings`, which must outlive the result unchanged. execve needs the null
// at the end.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

std::string Describe(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

}  // namespace

Daemon::~Daemon() { Kill(); }

bool Daemon::Start(const DaemonOptions& options) {
  Kill();
  error_.clear();
  // Cleared after Kill, which records there how the previous process ended.
  end_.clear();
  int in[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  // Everything the child needs is prepared before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argv_s = options.argv, env_s = options.env;
  std::vector<char*> argv = CStrings(argv_s), envp = CStrings(env_s);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = std::string("fork: ") + std::strerror(errno);
    if (in[0] >= 0) ::close(in[0]), ::close(in[1]);
    return false;
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that.
    if (::getppid() != parent) ::_exit(127);
    ::setpgid(0, 0);  // signals typed at a terminal reach the test only
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals, like the blocked ones above, would stay so across execve.
    for (int sig : {SIGTERM, SIGINT, SIGPIPE, SIGHUP, SIGQUIT}) ::signal(sig, SIG_DFL);
    if (options.new_network_namespace && ::unshare(CLONE_NEWNET) != 0) ::_exit(126);
    const int log = ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    const int input = options.stdin_pipe ? in[0] : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input >= 0) ::dup2(input, STDIN_FILENO);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(127);
    ::execve(options.path.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  if (options.stdin_pipe) {
    ::close(in[0]);
    // Holding the write end open keeps the child from seeing end of input until Reap closes it.
    stdin_fd_ = in[1];
  }
  return true;
}

// Polls every 5 ms and checks before looking at the deadline, so a timeout of 0 still makes one
// check. ECHILD means there is no such child left to wait for, recorded as "gone".
bool Daemon::Reap(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
      end_ = r == pid_ ? Describe(status) : "gone";
      pid_ = -1;
      if (stdin_fd_ >= 0) ::close(stdin_fd_);
      stdin_fd_ = -1;
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Daemon::running() { return pid_ > 0 && !Reap(std::chrono::milliseconds(0)); }

// The test of pid_ is essential: kill with -1 would signal every process the user may signal.
bool Daemon::Signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

bool Daemon::WaitEnd(std::chrono::milliseconds timeout) { return pid_ <= 0 || Reap(timeout); }

bool Daemon::Stop(std::chrono::milliseconds grace) {
  if (!running()) return false;
  ::kill(pid_, SIGCONT);  // a frozen process cannot act on SIGTERM
  ::kill(pid_, SIGTERM);
  if (Reap(grace)) return true;
  return Kill();
}

bool Daemon::Kill() {
  if (pid_ <= 0) return false;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be ignored; the wait only covers the kernel tearing the process down.
  Reap(std::chrono::seconds(30));
  return true;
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

}  // namespace cluster
