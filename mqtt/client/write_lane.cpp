/*
 * Carries out the writes of the lane as one state machine under mu_: busy_ says that a write holds
 * the lane, and seq_ tells that write from later ones. A caller takes the lane, appends its
 * buffers to bufs_ behind deferred ones, and start() offers them to the stream on the caller's own
 * thread. What the stream leaves goes to the io thread through write_rest(). Each write ends in
 * finish(), fail() or close(), which free the lane and wake the waiters; finish() first starts the
 * control bytes that queued meanwhile.
 */
#include "mqtt/client/write_lane.hpp"

#include <cstring>

namespace mqtt::detail {

namespace net = boost::asio;

// seq_ is deliberately not reset: a late completion from the previous connection still carries an
// old number and is ignored.
void WriteLane::open(net::io_context& io, Stream* stream, std::uint64_t conn) {
  rc::MutexLock lock(mu_);
  io_ = &io;
  stream_ = stream;
  conn_ = conn;
  busy_ = false;
  borrowed_ = false;
  waiter_ = nullptr;
  waiting_since_.reset();
  control_pending_.clear();
  drop_deferred();
  touch();
}

// The waiter lives on its caller's stack, so it is marked and forgotten under the lock, before
// that caller can return.
void WriteLane::close() {
  rc::MutexLock lock(mu_);
  stream_ = nullptr;
  if (waiter_) {
    waiter_->closed = true;
    waiter_->done = true;
  }
  busy_ = false;
  borrowed_ = false;
  waiter_ = nullptr;
  waiting_since_.reset();
  control_pending_.clear();
  drop_deferred();
  cv_.notify_all();
}

std::optional<WriteLane::Clock::time_point> WriteLane::stuck_since() {
  rc::MutexLock lock(mu_);
  if (!stream_ || !busy_) return std::nullopt;
  return waiting_since_;
}

WriteLane::Result WriteLane::publish(std::uint64_t conn, const packet::Publish& p, Clock::time_point until,
                                     error_code* ec) {
  // The fill runs once the lane is held, so head_ is not in use by another write. It is cleared
  // first because the encoder appends.
  return run(conn, until, false, ec, [&]() RC_REQUIRES(mu_) {
    head_.clear();
    packet::encode_publish_head(p, head_);
    bufs_[nbufs_++] = net::buffer(head_);
    bufs_[nbufs_++] = net::buffer(p.payload.data(), p.payload.size());
  });
}

WriteLane::Result WriteLane::relay(const packet::Publish& p, error_code* ec) {
  // Connection 0 matches whichever is open, and the empty deadline is not used: acquire_relay()
  // goes by kRelayPatience.
  return run(0, Clock::time_point(), true, ec, [&]() RC_REQUIRES(mu_) {
    head_.clear();
    packet::encode_publish_head(p, head_);
    bufs_[nbufs_++] = net::buffer(head_);
    bufs_[nbufs_++] = net::buffer(p.payload.data(), p.payload.size());
  });
}

bool WriteLane::defer_publish(const packet::Publish& p) {
  rc::MutexLock lock(mu_);
  // Two buffers for each publication and a limit of 60 give at most 30 in a batch; the four places
  // left are for the write that takes them along.
  if (!stream_ || busy_ || nbufs_ + 2 > kMaxDeferredBuffers) return false;
  head_.clear();
  packet::encode_publish_head(p, head_);
  if (heads_used_ + head_.size() > deferred_heads_.size()) return false;
  if (nbufs_ == 0) ++batches_;
  // The heads go into a fixed array because bufs_ keeps pointers to them; a growing vector could
  // move them.
  std::memcpy(deferred_heads_.data() + heads_used_, head_.data(), head_.size());
  bufs_[nbufs_++] = net::buffer(deferred_heads_.data() + heads_used_, head_.size());
  bufs_[nbufs_++] = net::buffer(p.payload.data(), p.payload.size());
  heads_used_ += head_.size();
  return true;
}

bool WriteLane::write_stale_deferred() {
  rc::MutexLock lock(mu_);
  const bool deferred = stream_ && !busy_ && nbufs_ > 0;
  // A batch begun since the last look is left alone for one round. With batches_ at 1 and
  // batches_looked_ at 0 the first call only notes it; the second finds both at 1 and writes.
  const bool more = batches_ != batches_looked_;
  batches_looked_ = batches_;
  if (deferred && !more) {
    busy_ = true;
    ++seq_;
    start(nullptr);
  }
  return deferred || more;
}

bool WriteLane::deferred_pending() {
  rc::MutexLock lock(mu_);
  return (stream_ && !busy_ && nbufs_ > 0) || batches_ != batches_looked_;
}

void WriteLane::flush() {
  rc::MutexLock lock(mu_);
  if (!busy_ && nbufs_ == 0) return;
  // Deferred bytes are either in the write under way (which took them along) or still waiting here.
  // One under way that copied its rest no longer needs them.
  wait(lock, [&]() RC_REQUIRES(mu_) { return !stream_ || !busy_ || !borrowed_; });
  // Still busy here means that the rest was copied, so the deferred payloads are already free.
  if (!stream_ || busy_ || nbufs_ == 0) return;
  busy_ = true;
  ++seq_;
  Waiter w;
  start(&w);
  wait(lock, [&] { return w.done; });
}

bool WriteLane::write_final(std::uint64_t conn, packet::View bytes, Clock::duration take,
                            Clock::duration done) {
  rc::MutexLock lock(mu_);
  if (!acquire(lock, Clock::now() + take)) return false;
  if (conn != conn_) {
    release();
    return false;
  }
  // Copied into the lane's own buffer, since the write may go on after this call has timed out.
  final_.assign(bytes.begin(), bytes.end());
  bufs_[nbufs_++] = net::buffer(final_);
  Waiter w;
  w.whole = true;  // the connection is closed right after: a copy not yet written would be lost
  waiter_ = &w;
  start(&w);
  const auto until = Clock::now() + done;
  while (!w.done && lock.wait_until(cv_, until) != std::cv_status::timeout) {
  }
  // After a time-out the write goes on without its waiter, which is about to leave the stack.
  if (!w.done && waiter_ == &w) waiter_ = nullptr;
  return w.done && !w.closed && !w.ec;
}

void WriteLane::write_control(std::uint64_t conn, packet::View bytes) {
  rc::MutexLock lock(mu_);
  if (!stream_ || conn != conn_) return;
  control_pending_.insert(control_pending_.end(), bytes.begin(), bytes.end());
  if (!busy_) start_control();
}

std::size_t WriteLane::control_backlog() {
  rc::MutexLock lock(mu_);
  return control_pending_.size();
}

bool WriteLane::acquire(rc::MutexLock& lock, Clock::time_point until) {
  while (stream_ && busy_) {
    // The state is tested again after a time-out, so a lane freed just at the deadline is still
    // taken.
    if (wait_until(lock, until) == std::cv_status::timeout && stream_ && busy_) return false;
  }
  if (!stream_) return false;
  busy_ = true;
  ++seq_;
  return true;
}

void WriteLane::release() {
  busy_ = false;
  // Deferred publications stay for the next write or flush(); small packets that queued meanwhile go.
  if (!control_pending_.empty() && stream_) start_control();
  cv_.notify_all();
}

bool WriteLane::acquire_relay(rc::MutexLock& lock) {
  const auto called = Clock::now();
  while (stream_ && busy_) {
    // A write under way waits for the connection from the moment it was not taken at once.
    const auto give_up = waiting_since_.value_or(called) + kRelayPatience;
    if (Clock::now() >= give_up) return false;
    wait_until(lock, give_up);
  }
  if (!stream_) return false;
  busy_ = true;
  ++seq_;
  return true;
}

void WriteLane::start(Waiter* w) {
  waiter_ = w;
  std::size_t total = 0;
  for (std::size_t i = 0; i < nbufs_; ++i) total += bufs_[i].size();
  error_code ec;
  auto n = stream_->write_now(std::span(bufs_.data(), nbufs_), ec);
  if (ec) return fail(ec);
  // No count means that the stream took nothing now; the whole write is then the rest.
  std::size_t written = n.value_or(0);
  if (n && written == total) return finish();
  consume(written);
  waiting_since_ = Clock::now();
  borrowed_ = true;
  // A small rest is copied, so that its caller goes on at once, whatever the connection does next.
  if (total - written <= kMaxCopied) copy_rest();
  if (io_->get_executor().running_in_this_thread()) return write_rest(seq_);
  // The lock is free before the posted handler runs, so it checks by number that this write still
  // holds the lane.
  post_in_slot(*io_, rest_slot_, [this, seq = seq_] {
    rc::MutexLock lock(mu_);
    if (busy_ && seq_ == seq && stream_) write_rest(seq);
  });
}

// Drops the first n bytes from bufs_ in place. With buffers of 5 and 100 bytes and n = 20, the
// first goes and the second starts 15 bytes further on, 85 long.
void WriteLane::consume(std::size_t n) {
  std::size_t i = 0;
  while (i < nbufs_ && n >= bufs_[i].size()) n -= bufs_[i++].size();
  std::size_t k = 0;
  for (; i < nbufs_; ++i, ++k) bufs_[k] = bufs_[i] + (k == 0 ? n : 0);
  nbufs_ = k;
}

void WriteLane::copy_rest() {
  copied_.clear();
  for (std::size_t i = 0; i < nbufs_; ++i) {
    const auto* p = static_cast<const std::uint8_t*>(bufs_[i].data());
    copied_.insert(copied_.end(), p, p + bufs_[i].size());
  }
  bufs_[0] = net::buffer(copied_);
  nbufs_ = 1;
  borrowed_ = false;
  // No notify is needed: the waiter is the caller of start(), which still holds the lock and tests
  // done before it sleeps.
  if (waiter_ && !waiter_->whole) {
    waiter_->done = true;
    waiter_ = nullptr;
  }
}

void WriteLane::write_rest(std::uint64_t seq) {
  stream_->async_write(std::span(bufs_.data(), nbufs_), [this, seq](const error_code& ec, std::size_t) {
    rc::MutexLock lock(mu_);
    if (!busy_ || seq_ != seq) return;  // let go by close()
    if (ec) return fail(ec);
    finish();
  });
}

void WriteLane::finish() {
  touch();
  waiting_since_.reset();
  borrowed_ = false;
  if (waiter_) waiter_->done = true;
  waiter_ = nullptr;
  busy_ = false;
  // Must come before start_control(), which appends to bufs_ and would otherwise send the written
  // buffers again.
  drop_deferred();  // they were part of this write
  if (!control_pending_.empty() && stream_) start_control();
  cv_.notify_all();
}

// The writer gets the error itself; callers waiting for the lane wake to a null stream_ and fail
// as closed.
void WriteLane::fail(const error_code& ec) {
  if (waiter_) {
    waiter_->ec = ec;
    waiter_->done = true;
  }
  waiter_ = nullptr;
  busy_ = false;
  borrowed_ = false;
  waiting_since_.reset();
  stream_ = nullptr;  // nobody writes on a failed connection; the io thread closes it
  control_pending_.clear();
  drop_deferred();
  cv_.notify_all();
  on_failure_(conn_, ec);
}

void WriteLane::start_control() {
  // Swapping keeps the bytes being written in place while new ones gather in control_pending_, and
  // reuses the capacity of both.
  control_active_.swap(control_pending_);
  control_pending_.clear();
  busy_ = true;
  ++seq_;
  bufs_[nbufs_++] = net::buffer(control_active_);
  start(nullptr);
}

}  // namespace mqtt::detail
