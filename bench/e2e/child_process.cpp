/*
 * Runs one child at a time through fork and exec, with pid_ as the state that ties the methods
 * together: positive while a child is still to be reaped, -1 otherwise. Start blocks until the
 * exec has either succeeded or failed. Running and Stop both collect an ended child, and whichever
 * gets its status passes it to Reaped, which clears pid_ so that Start can be used again.
 */
#include "bench/e2e/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace e2e {

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

rc::Error ChildProcess::Start(const std::vector<std::string>& argv, const std::string& log_path) {
  if (pid_ > 0) return rc::Error("a child is already running");
  if (argv.empty()) return rc::Error("empty argument vector");
  // Everything the child needs is prepared here: after fork it may only make system calls.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int log_fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log_fd < 0) return rc::Error("cannot open " + log_path + ": " + std::strerror(errno));
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    close(log_fd);
    return rc::Error(std::string("pipe: ") + std::strerror(errno));
  }
  const pid_t parent = getpid();
  start_ns_ = MonotonicNs();
  pid_t pid = fork();
  if (pid < 0) {
    int err = errno;
    close(log_fd);
    close(report[0]);
    close(report[1]);
    return rc::Error(std::string("fork: ") + std::strerror(err));
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The death signal covers only a parent that dies after the prctl call; if the harness ended
    // before it, the child already has another parent and must leave by itself.
    if (getppid() != parent) _exit(127);
    // Its own process group: a Ctrl-C at the terminal reaches the harness alone, which then stops the
    // children in order.
    setpgid(0, 0);
    sigset_t none;
    // A blocked signal mask and ignored signals survive exec, so both are reset for the new
    // program.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    dup2(log_fd, 1);
    dup2(log_fd, 2);
    // Sockets and listeners of the harness must not live on in the child.
    int keep = report[1] > 2 ? report[1] : 3;
    // With the pipe's write end at 7, this closes 3 to 6 and the next call everything from 8 up; 7
    // stays open to report a failed exec.
    if (keep > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
    syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
    execvp(args[0], args.data());
    int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  close(log_fd);
  // While the parent held this end open, the read below would never see end of file.
  close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    // A successful exec closes the write end, giving 0 bytes; a failed one delivers a whole errno
    // value.
    n = read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  pid_ = pid;
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // Reaps the failed child, which leaves no zombie and sets pid_ back to -1.
    Stop(std::chrono::milliseconds(0));
    return rc::Error("cannot execute " + argv[0] + ": " + std::strerror(child_errno));
  }
  return {};
}

void ChildProcess::Reaped(int status) {
  pid_ = -1;
  if (WIFEXITED(status)) {
    exit_text_ = "exit " + std::to_string(WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    exit_text_ = "signal " + std::to_string(WTERMSIG(status));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) {
    Reaped(status);
  } else {
    pid_ = -1;
  }
  return false;
}

bool ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return true;
  kill(pid_, SIGTERM);
  const int64_t deadline = MonotonicNs() + std::chrono::nanoseconds(grace).count();
  int status = 0;
  for (;;) {
    // Polled every 2 ms up to the deadline; a grace of 0 still gets one check before SIGKILL.
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      Reaped(status);
      return true;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return true;
    }
    if (MonotonicNs() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(pid_, SIGKILL);
  pid_t r;
  while ((r = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r == pid_) {
    Reaped(status);
  } else {
    pid_ = -1;
  }
  return false;
}

}  // namespace e2e
