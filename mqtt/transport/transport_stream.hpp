// mqtt/transport/transport_stream.hpp: building blocks shared by the transports: a Stream over any Asio socket
// layer (unix socket, TLS), the deadline that bounds an opening, the environment lookup and the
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
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include "mqtt/transport/proxy_env.hpp"
#include "mqtt/transport/transport.hpp"

namespace mqtt::detail {

using Clock = std::chrono::steady_clock;
// The end of the connect time-out; nullopt when the opening is unbounded (through a SOCKS5 proxy).
using Deadline = std::optional<Clock::time_point>;

// The environment as the transports read it: OpenOptions::getenv, the process environment when unset.
EnvLookup environment(const OpenOptions& options);
// One variable of environment(options).
std::optional<std::string> read_env(const OpenOptions& options, const char* name);

// "host:port", with brackets around an IPv6 literal.
std::string join_host_port(const std::string& host, const std::string& port);

// Calls `on_expire` once at `deadline` unless cancelled first; never for an unbounded opening.
// Only on the io thread. Held by shared_ptr so that the guarded operation's handlers can keep it.
class DeadlineTimer : public std::enable_shared_from_this<DeadlineTimer> {
 public:
  static std::shared_ptr<DeadlineTimer> start(const boost::asio::any_io_executor& ex,
                                              const Deadline& deadline, std::function<void()> on_expire) {
    std::shared_ptr<DeadlineTimer> t(new DeadlineTimer(ex, std::move(on_expire)));
    if (deadline) {
      t->timer_.expires_at(*deadline);
      t->timer_.async_wait([weak = t->weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->cancelled_) return;
        self->expired_ = true;
        self->on_expire_();
      });
    }
    return t;
  }
  ~DeadlineTimer() { timer_.cancel(); }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  // Stops the timer; `on_expire` is not called after this.
  void cancel() {
    cancelled_ = true;
    timer_.cancel();
  }
  bool expired() const { return expired_; }

 private:
  DeadlineTimer(const boost::asio::any_io_executor& ex, std::function<void()> on_expire)
      : timer_(ex), on_expire_(std::move(on_expire)) {}

  boost::asio::steady_timer timer_;
  std::function<void()> on_expire_;
  bool expired_ = false;
  bool cancelled_ = false;
};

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
