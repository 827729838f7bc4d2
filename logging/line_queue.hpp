// logging/line_queue.hpp: the lines bound for one descriptor (standard error or output), written out in
// order by a thread of the queue's own, so that no caller ever waits on a reader that is slow or gone.
// Each line goes out whole in one write of its own; lines of different callers never mix. The queue
// holds at most its capacity in bytes and in lines, the line being written included: a line that does
// not fit is dropped whole and counted (never a partial line), however empty the queue, so a line
// longer than the capacity never goes out. A line that the descriptor fails to take (a closed pipe, a
// full disk) is counted too. Safe to call from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace logging {

class LineQueue {
 public:
  // Room for a few thousand log lines, beyond what the descriptor's own buffer (a 64 KiB pipe) holds;
  // the bound on lines keeps many short ones from costing more than their bytes.
  static constexpr std::size_t kCapacityBytes = 256 * 1024;
  static constexpr std::size_t kCapacityLines = 4096;

  // Writes to `fd`; the writer thread starts with the first line.
  explicit LineQueue(int fd, std::size_t capacity_bytes = kCapacityBytes,
                     std::size_t capacity_lines = kCapacityLines);
  // Drops what is still queued and joins the writer, which may first have to finish the write it is in.
  ~LineQueue();
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Queues `line` (one or more whole lines, written in one write). Never waits on the descriptor.
  // False when the line was dropped: the queue full, or sealed.
  bool push(std::string line);
  // Queues `line` as the last one: every later push is refused (dropped without being counted).
  void push_last(std::string line);
  // Waits until every line queued so far has been written (or failed), at most `bound`. True when the
  // queue is empty.
  bool drain(std::chrono::milliseconds bound);
  // Lines dropped since the queue was made: those that did not fit, and those the descriptor failed
  // to take.
  std::uint64_t dropped() const;
  // The longest line that can ever be taken; a caller about to build a longer one counts it with
  // drop() instead.
  std::size_t capacity() const { return capacity_; }
  void drop();

 private:
  bool enqueue(std::string&& line, bool last);
  void run();

  const int fd_;
  const std::size_t capacity_;
  const std::size_t capacity_lines_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the writer: a line or the end
  std::condition_variable drained_;  // drain: the queue went empty
  std::deque<std::string> lines_;    // under mu_; the front is being written when the writer is in a write
  std::size_t bytes_ = 0;            // under mu_: the bytes of lines_
  bool sealed_ = false;              // under mu_
  bool stop_ = false;                // under mu_
  bool started_ = false;             // under mu_
  std::uint64_t dropped_ = 0;        // under mu_
  std::thread writer_;
};

// The process-wide queues of standard error and standard output. Never destroyed, so that threads
// still logging while the process exits find them alive.
LineQueue& StandardError();
LineQueue& StandardOutput();

// How long a process about to exit waits for its last lines to be written.
inline constexpr std::chrono::milliseconds kExitDrainBound{1000};

// Waits for both process-wide queues to be written out, at most `bound` in all (a process about to
// exit). True when both are empty.
bool DrainStandardStreams(std::chrono::milliseconds bound);

}  // namespace logging
