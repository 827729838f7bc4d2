// tests/cli/child.hpp: runs a piece of test code in a forked child whose standard output and error go
// to pipes, for behaviour that ends the process (panics, the termination watcher). The child is bounded
// by an alarm, so a hung child dies and the parent's reads reach end of file.
// Not thread-safe: one test thread drives a Child.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace cli_test {

struct ChildResult {
  bool exited = false;
  int status = -1;  // the exit status when exited, else the terminating signal
  std::string out;
  std::string err;
};

class Child {
 public:
  // `body` runs in the child with a descriptor on which it reports readiness (WaitReady); when it
  // returns the child exits with status 99, which no tested path uses.
  explicit Child(const std::function<void(int ready_fd)>& body) {
    int out[2], err[2], ready[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0 || ::pipe(ready) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::alarm(30);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]);
      ::close(err[0]);
      ::close(ready[0]);
      ::close(out[1]);
      ::close(err[1]);
      body(ready[1]);
      std::fflush(stdout);
      ::_exit(99);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(ready[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
    ready_fd_ = ready[0];
    if (pid_ < 0) ADD_FAILURE() << "fork failed";
  }

  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {out_fd_, err_fd_, ready_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  static void SignalReady(int ready_fd) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(ready_fd, &byte, 1);
  }

  // True once the child has called SignalReady; false when it ended first.
  bool WaitReady() {
    char byte;
    return ::read(ready_fd_, &byte, 1) == 1;
  }

  void Signal(int sig) { ::kill(pid_, sig); }

  // Reads both outputs to their end (the child's exit closes them) and reaps the child.
  ChildResult Finish() {
    ChildResult r;
    r.out = ReadAll(out_fd_);
    r.err = ReadAll(err_fd_);
    int status = 0;
    if (::waitpid(pid_, &status, 0) == pid_) {
      reaped_ = true;
      r.exited = WIFEXITED(status);
      r.status = r.exited ? WEXITSTATUS(status) : WTERMSIG(status);
    }
    return r;
  }

 private:
  static std::string ReadAll(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int ready_fd_ = -1;
};

}  // namespace cli_test
