// tests/support/captured_fd.hpp: what a piece of code under test writes to a descriptor, read back.
// Either an in-memory file handed to a writer (a logger, an option set) as fd(), or standard output
// or error redirected into it for a part of a test. Header-only, without GoogleTest.
// Release a redirection before asserting: a failing assertion writes to standard output too.
// The process-wide loggers queue their lines (logging/line_queue.hpp): where they are linked in, a
// redirection waits for those queues (at most 5 s) before it starts, before each read and before it ends.
// Not thread-safe: one thread drives a CapturedFd (the code under test may write from any).
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace logging {
// Weak: tests that do not link the logging library see a null address and have nothing queued.
bool DrainStandardStreams(std::chrono::milliseconds bound) __attribute__((weak));
}  // namespace logging

namespace testsupport {

// Lets the lines queued for standard output and error so far be written out.
inline void DrainQueuedLines() {
  if (&logging::DrainStandardStreams != nullptr) logging::DrainStandardStreams(std::chrono::seconds(5));
}

class CapturedFd {
 public:
  // An empty in-memory file; writers write to fd().
  CapturedFd() : file_(::memfd_create("captured", MFD_CLOEXEC)) {}
  // The same, and `target` (1 or 2) redirected into it from now on, until Release.
  explicit CapturedFd(int target) : CapturedFd() {
    DrainQueuedLines();
    std::fflush(nullptr);
    target_ = target;
    saved_ = ::dup(target);
    ::dup2(file_, target);
  }
  ~CapturedFd() {
    Release();
    if (file_ >= 0) ::close(file_);
  }
  CapturedFd(const CapturedFd&) = delete;
  CapturedFd& operator=(const CapturedFd&) = delete;

  int fd() const { return file_; }

  // Everything written so far (a redirection stays in place).
  std::string Text() const {
    if (saved_ >= 0) DrainQueuedLines();
    std::string out;
    char buf[4096];
    for (off_t at = 0;;) {
      const ssize_t n = ::pread(file_, buf, sizeof buf, at);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return out;
  }

  // Waits until `pred(Text())` holds, at most `deadline`; returns the last text read.
  std::string WaitFor(const std::function<bool(const std::string&)>& pred,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::string text = Text();
    while (!pred(text) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      text = Text();
    }
    return text;
  }

  // Ends the redirection, if any, and returns everything written.
  std::string Release() {
    if (saved_ >= 0) {
      DrainQueuedLines();
      std::fflush(nullptr);
      ::dup2(saved_, target_);
      ::close(saved_);
      saved_ = -1;
    }
    return Text();
  }

 private:
  int file_ = -1;
  int target_ = -1;
  int saved_ = -1;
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

}  // namespace testsupport
