/*
 * Callers append lines to a bounded deque under mu_, and one writer thread, started on demand,
 * writes them from the front with the lock released. A line leaves the deque only after its write,
 * so an empty deque means nothing is pending. When no thread can be started, the caller writes its
 * own line.
 */
#include "logging/line_queue.hpp"

#include <system_error>
#include <utility>

#include "base/thread_scheduling.hpp"
#include "base/write_all.hpp"

namespace logging {

LineQueue::LineQueue(int fd, std::size_t capacity_bytes, std::size_t capacity_lines)
    : fd_(fd), capacity_(capacity_bytes), capacity_lines_(capacity_lines) {}

LineQueue::~LineQueue() {
  {
    // Set under mu_, so the writer cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool LineQueue::push(std::string line) { return enqueue(std::move(line), false); }

void LineQueue::push_last(std::string line) { enqueue(std::move(line), true); }

bool LineQueue::enqueue(std::string&& line, bool last) {
  std::unique_lock lock(mu_);
  if (sealed_) return false;
  // Comes before the room check, so a last line that does not fit still seals the queue.
  if (last) sealed_ = true;
  const bool idle = lines_.empty();
  // bytes_ never exceeds capacity_, so the subtraction cannot wrap. With capacity 100 and 90 bytes
  // queued, 10 more fit and 11 do not.
  if (line.size() > capacity_ - bytes_ || lines_.size() >= capacity_lines_) {
    ++dropped_;
    return false;
  }
  if (!started_) {
    started_ = true;
    try {
      writer_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: this line and the next go out on the caller's thread.
      started_ = false;
      // drop() locks mu_ itself, so the lock must be released first.
      lock.unlock();
      if (rc::WriteAll(fd_, line)) return true;
      drop();
      return false;
    }
  }
  bytes_ += line.size();
  lines_.push_back(std::move(line));
  lock.unlock();
  // The writer sleeps only on an empty deque, so other pushes need no wake-up.
  if (idle) wake_.notify_one();
  return true;
}

bool LineQueue::drain(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return drained_.wait_for(lock, bound, [&] { return lines_.empty() || !started_; });
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void LineQueue::drop() {
  std::lock_guard lock(mu_);
  ++dropped_;
}

void LineQueue::run() {
  rc::SetThreadScheduling(rc::ThreadRole::kLog);
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || !lines_.empty(); });
    if (stop_) return;
    // The front stays queued (and counted) while it is written, so that drain waits for it too.
    const std::string& line = lines_.front();
    // The reference stays valid unlocked: push_back on a deque moves no element, and only this
    // thread pops.
    lock.unlock();
    const bool written = rc::WriteAll(fd_, line);  // a failed descriptor loses the line, counted
    lock.lock();
    if (!written) ++dropped_;
    bytes_ -= lines_.front().size();
    lines_.pop_front();
    if (lines_.empty()) drained_.notify_all();
  }
}

LineQueue& StandardError() {
  static auto* queue = new LineQueue(2);
  return *queue;
}

LineQueue& StandardOutput() {
  static auto* queue = new LineQueue(1);
  return *queue;
}

bool DrainStandardStreams(std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  const bool out = StandardOutput().drain(bound);
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  // Standard error gets what remains: 300 ms spent of 1000 leaves about 700, and an overrun
  // becomes zero.
  const bool err = StandardError().drain(std::max(left, std::chrono::milliseconds(0)));
  return out && err;
}

}  // namespace logging
