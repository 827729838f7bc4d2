// mqtt/transport/transport_stream.hpp: building blocks shared by the transports: a Stream over any Asio
// socket layer (unix socket, TLS), the deadline that bounds an opening, the environment lookup and the
// host:port form of dial errors. Internal to the transports: only mqtt/transport_*, mqtt/tcp_dial.* and
// mqtt/proxy_*.cpp include it (and the transport tests).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "mqtt/transport/proxy_env.hpp"
#include "mqtt/transport/transport.hpp"

namespace mqtt::detail {

using Clock = std::chrono::steady_clock;

// The connect time-out of one opening, shared by all its steps (the lookup, the TCP connect, a proxy's
// exchange, the TLS and the websocket handshakes), so that none of them waits longer than what is left
// of it. The step under way tells it how to end that step (guard: close its socket, cancel its lookup);
// at the deadline that runs, the step's operation fails, and its handler, seeing expired(), names its
// own time-out ("tls: handshake: i/o timeout"). open_stream starts it and finishes it before it hands
// the stream or the error on, so a guard never outlives the opening and may hold references into it.
// Only on the io thread; the steps' handlers hold it by shared_ptr.
class OpenDeadline : public std::enable_shared_from_this<OpenDeadline> {
 public:
  static std::shared_ptr<OpenDeadline> start(const boost::asio::any_io_executor& ex,
                                             std::chrono::milliseconds timeout) {
    std::shared_ptr<OpenDeadline> d(new OpenDeadline(ex));
    d->timer_.expires_after(timeout);
    d->timer_.async_wait([weak = d->weak_from_this()](const boost::system::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished_) return;
      self->expired_ = true;
      if (auto end = std::exchange(self->end_step_, nullptr)) end();
    });
    return d;
  }
  ~OpenDeadline() { timer_.cancel(); }
  OpenDeadline(const OpenDeadline&) = delete;
  OpenDeadline& operator=(const OpenDeadline&) = delete;

  // From now on the deadline ends the step under way with `end_step`, in place of what an earlier step
  // gave. When it has passed already, `end_step` runs soon (after the caller started its operation).
  void guard(std::function<void()> end_step) {
    if (finished_) return;
    if (!expired_) {
      end_step_ = std::move(end_step);
      return;
    }
    boost::asio::post(timer_.get_executor(), [self = shared_from_this(), end = std::move(end_step)] {
      if (!self->finished_) end();
    });
  }
  bool expired() const { return expired_; }
  // The opening is over (opened or failed): nothing runs any more, and the guard is let go.
  void finish() {
    finished_ = true;
    end_step_ = nullptr;
    timer_.cancel();
  }

 private:
  explicit OpenDeadline(const boost::asio::any_io_executor& ex) : timer_(ex) {}

  boost::asio::steady_timer timer_;
  std::function<void()> end_step_;
  bool expired_ = false;
  bool finished_ = false;
};
using Deadline = std::shared_ptr<OpenDeadline>;

// The environment as the transports read it: OpenOptions::getenv, the process environment when unset.
EnvLookup environment(const OpenOptions& options);
// One variable of environment(options).
std::optional<std::string> read_env(const OpenOptions& options, const char* name);

// "host:port", with brackets around an IPv6 literal.
std::string join_host_port(const std::string& host, const std::string& port);

// A Stream over an Asio stream layer whose lowest layer is a socket (local socket, ssl::stream).
// Pending operations hold the layer, so the Stream may be dropped while they finish with an error.
// Only on the io thread.
template <class Layer>
class LayerStream final : public Stream {
 public:
  // `linearize` copies gathered buffers into one before writing: a TLS stream writes only the first
  // buffer of a sequence per record, so many small records would go out otherwise.
  LayerStream(Layer layer, bool linearize, std::shared_ptr<void> keep_alive = nullptr)
      : impl_(std::make_shared<Impl>(std::move(layer), linearize, std::move(keep_alive))) {}
  ~LayerStream() override { close(); }

  void async_read_some(boost::asio::mutable_buffer buffer, Handler handler) override {
    impl_->layer.async_read_some(
        buffer, [impl = impl_, handler = std::move(handler)](const boost::system::error_code& ec,
                                                             std::size_t n) { handler(ec, n); });
  }

  void async_write(std::span<const boost::asio::const_buffer> buffers, Handler handler) override {
    auto done = [impl = impl_, handler = std::move(handler)](const boost::system::error_code& ec,
                                                             std::size_t n) {
      // Before the handler, which may start the next write into `bytes`.
      if (impl->bytes.capacity() > kKeptWriteBytes) std::vector<std::uint8_t>().swap(impl->bytes);
      handler(ec, n);
    };
    if (impl_->linearize) {
      impl_->bytes.clear();
      std::size_t total = 0;
      for (const auto& b : buffers) total += b.size();
      impl_->bytes.reserve(total);  // one allocation of the exact size for a large message
      for (const auto& b : buffers) {
        const auto* p = static_cast<const std::uint8_t*>(b.data());
        impl_->bytes.insert(impl_->bytes.end(), p, p + b.size());
      }
      boost::asio::async_write(impl_->layer, boost::asio::buffer(impl_->bytes), std::move(done));
    } else {
      impl_->buffers.assign(buffers.begin(), buffers.end());
      boost::asio::async_write(impl_->layer, impl_->buffers, std::move(done));
    }
  }

  void close() override {
    boost::system::error_code ignored;
    impl_->layer.lowest_layer().close(ignored);
  }

  // What the linearising copy holds between writes, for the tests.
  std::size_t write_buffer_capacity() const { return impl_->bytes.capacity(); }

 private:
  // The linearising copy keeps up to this much between writes, so that the session's packets and
  // the relayed steering messages are copied without an allocation; the copy of a larger message is
  // given back once it is written, instead of staying with the stream for good.
  static constexpr std::size_t kKeptWriteBytes = 64 * 1024;

  struct Impl {
    Impl(Layer l, bool lin, std::shared_ptr<void> keep)
        : keep_alive(std::move(keep)), layer(std::move(l)), linearize(lin) {}
    std::shared_ptr<void> keep_alive;  // declared first: outlives the layer (a TLS context)
    Layer layer;
    bool linearize;
    std::vector<std::uint8_t> bytes;
    std::vector<boost::asio::const_buffer> buffers;
  };
  std::shared_ptr<Impl> impl_;
};

}  // namespace mqtt::detail
