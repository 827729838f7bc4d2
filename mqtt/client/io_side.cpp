#include "mqtt/client/io_side.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/thread_scheduling.hpp"
#include "mqtt/transport/error_text.hpp"
#include "mqtt/transport/transport.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
using boost::system::error_code;

IoSide::IoSide(Engine& engine)
    : engine_(engine), lane_([this](std::uint64_t conn, const error_code& ec) {
        // A write failed on some thread: the io thread ends that connection.
        post([this, conn, text = error_text(ec)] { engine_.lost(conn, text); });
      }) {}

void IoSide::start(const BrokerUri& uri) {
  io_thread_.take();  // the io thread does not run yet: its state is ours to set up
  uri_ = uri;
  {
    rc::MutexLock lock(post_mu_);
    io_ = std::make_unique<net::io_context>(1);
    stopped_ = false;
  }
  work_.emplace(net::make_work_guard(*io_));
  timer_.start(*io_);
  deferred_timer_.emplace(*io_);
  opening_ = 0;
  watching_deferred_ = false;
  if (handshake_buf_.size() < Session::kMaxHandshakeRead) handshake_buf_.resize(Session::kMaxHandshakeRead);
  conns_.close_all();  // none left from before
  io_thread_.give_back();
  thread_ = std::thread([this] {
    io_thread_.take();
    rc::SetThreadScheduling(rc::ThreadRole::kIo);
    io_->run();
    io_thread_.give_back();
  });
}

void IoSide::stop() {
  {
    rc::MutexLock lock(post_mu_);
    stopped_ = true;  // what other threads still ask of the io thread is dropped
    io_->stop();
  }
  thread_.join();
  // From here on the io thread's state is ours.
  io_thread_.take();
  lane_.close();
  // The delivery thread may be blocked reading a stream: end the connections under it, and close the
  // descriptors only once it has let go of them.
  conns_.interrupt_all();
}

void IoSide::release() {
  conns_.close_all();
  timer_.stop();
  deferred_timer_.reset();
  work_.reset();
  io_thread_.give_back();
  rc::MutexLock lock(post_mu_);
  io_.reset();
}

void IoSide::post(std::function<void()> f) {
  rc::MutexLock lock(post_mu_);
  if (!io_ || stopped_) return;
  net::post(*io_, std::move(f));
}

void IoSide::carry_out(Action& action) {
  if (auto* a = std::get_if<act::Open>(&action)) return open(a->conn, a->timeout);
  if (auto* a = std::get_if<act::Handshake>(&action)) return handshake(a->conn, std::move(a->connect));
  if (auto* a = std::get_if<act::Read>(&action)) return read_handshake(a->conn, a->max);
  if (auto* a = std::get_if<act::Start>(&action)) return start_session(a->conn, std::move(a->leftover));
  if (auto* a = std::get_if<act::Close>(&action)) return close(a->conn);
  if (auto* a = std::get_if<act::Timer>(&action)) {
    return timer_.arm(a->at, [this] {
      on_io_thread();
      engine_.woken();
    });
  }
}

// Looks while deferrals go on. The flag is cleared before a last look, so that a deferral after it
// either is seen there or finds the flag clear and asks for a look of its own.
void IoSide::look_at_deferred() {
  if (!lane_.write_stale_deferred()) {
    watching_deferred_ = false;
    if (!lane_.deferred_pending() || watching_deferred_.exchange(true)) return;
  }
  deferred_timer_->expires_after(kDeferredLook);
  deferred_timer_->async_wait([this](const error_code& ec) {
    on_io_thread();
    if (!ec) look_at_deferred();
  });
}

void IoSide::open(std::uint64_t conn, std::chrono::milliseconds timeout) {
  OpenOptions oo;
  oo.connect_timeout = timeout;
  opening_ = conn;
  open_stream(*io_, *uri_, oo, [this, conn](rc::Error e, std::unique_ptr<Stream> s) {
    on_io_thread();
    if (conn != opening_) {  // given up meanwhile: it must not take the place of a later connection
      if (s) s->close();
      return;
    }
    opening_ = 0;
    if (e) return engine_.open_failed(conn, e.message());
    conns_.opened(conn, std::move(s));
    engine_.opened(conn);
  });
}

void IoSide::handshake(std::uint64_t conn, packet::Bytes connect) {
  Stream* stream = conns_.is_live(conn) ? nullptr : conns_.stream(conn);
  if (!stream) return;
  connect_bytes_ = std::move(connect);
  connect_buf_ = net::buffer(connect_bytes_);
  stream->async_write(std::span(&connect_buf_, 1), [this, conn](const error_code& ec, std::size_t) {
    on_io_thread();
    if (!conns_.stream(conn)) return;
    if (ec) return engine_.lost(conn, error_text(ec));
    read_handshake(conn, handshake_buf_.size());
  });
}

// One read, handed to the engine; the session asks for the next one while the CONNACK is not whole.
void IoSide::read_handshake(std::uint64_t conn, std::size_t max) {
  Stream* stream = conns_.is_live(conn) ? nullptr : conns_.stream(conn);
  if (!stream) return;
  const std::size_t n = std::min(max, handshake_buf_.size());
  stream->async_read_some(net::buffer(handshake_buf_.data(), n),
                          [this, conn](const error_code& ec, std::size_t n) {
                            on_io_thread();
                            if (!conns_.stream(conn)) return;
                            if (ec) return engine_.lost(conn, error_text(ec));
                            engine_.handshake_read(conn, packet::View(handshake_buf_.data(), n));
                          });
}

// The CONNACK was accepted: the writer opens, and the delivery thread reads the connection from now on.
void IoSide::start_session(std::uint64_t conn, packet::Bytes leftover) {
  Stream* stream = conns_.start(conn);
  if (!stream) return;
  lane_.open(*io_, stream, conn);
  const std::uint64_t abandoned = engine_.hand_to_delivery(conns_.hand_over(std::move(leftover)));
  if (abandoned) conns_.released(abandoned);  // lost before the delivery thread took it
}

void IoSide::close(std::uint64_t conn) {
  if (conn == opening_) opening_ = 0;
  if (conns_.end_session(conn)) lane_.close();  // the writer lets go of the stream first
  conns_.drop(conn);
}

void IoSide::read_for_delivery(std::uint64_t conn, std::uint64_t id, net::mutable_buffer space,
                               Mailbox& mailbox) {
  Stream* stream = conns_.is_live(conn) ? conns_.stream(conn) : nullptr;
  if (!stream) return mailbox.finish_read(id, net::error::operation_aborted, 0);
  stream->async_read_some(space, [this, conn, id, &mailbox](const error_code& ec, std::size_t n) {
    if (ec) engine_.lost(conn, error_text(ec));
    mailbox.finish_read(id, ec, n);
  });
}

}  // namespace mqtt::detail
