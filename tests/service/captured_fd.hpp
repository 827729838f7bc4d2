// tests/service/captured_fd.hpp: redirects standard output or standard error to a temporary file for
// a part of a test, so that the lines the loggers and the default handler write can be checked.
// Release before asserting: a failing assertion writes to standard output too. One thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace rc_test {

class CapturedFd {
 public:
  // Redirects `fd` (1 or 2) from now on.
  explicit CapturedFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir && *dir ? dir : "/tmp") + "/rc-captured-XXXXXX";
    file_ = ::mkstemp(path.data());
    ::unlink(path.c_str());
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CapturedFd() { Release(); }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  // What has been written so far (the redirection stays in place).
  std::string Text() const {
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // Waits until `pred(Text())` holds, at most `deadline`; returns the last text read.
  std::string WaitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    auto end = std::chrono::steady_clock::now() + deadline;
    std::string text = Text();
    while (!pred(text) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = Text();
    }
    return text;
  }

  // Ends the redirection and returns everything written while it lasted.
  std::string Release() {
    if (saved_ < 0) return released_;
    std::fflush(nullptr);
    released_ = Text();
    ::dup2(saved_, fd_);
    ::close(saved_);
    ::close(file_);
    saved_ = -1;
    return released_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string released_;
};

// Number of lines of `text` that contain `needle`.
inline int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (std::string_view(text).substr(start, end - start).find(needle) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

}  // namespace rc_test
