// mqtt/transport/transport.hpp: the byte streams that carry MQTT packets to the broker, chosen by the URI
// scheme. The client engine sees only Stream; it never asks which transport it has. Everything here runs on
// the client's io thread, except the calls that say otherwise (write_now, read_some, read_gathered,
// interrupt).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"
#include "mqtt/transport/broker_uri.hpp"

namespace mqtt {

class Stream {
 public:
  using Handler = std::function<void(const boost::system::error_code&, std::size_t)>;
  virtual ~Stream() = default;

  // Reads at least one byte into `buffer`, or fails.
  virtual void async_read_some(boost::asio::mutable_buffer buffer, Handler handler) = 0;
  // Writes every byte of `buffers` (gathered, in order), or fails. At most one write at a time.
  // The buffers must stay valid until the handler runs.
  virtual void async_write(std::span<const boost::asio::const_buffer> buffers, Handler handler) = 0;
  // Closes at once; operations under way complete with an error.
  virtual void close() = 0;

  // Writes what the connection takes at once, without blocking, from the calling thread (any thread),
  // while no other write is under way and the stream is not being closed (the client's write lane
  // guarantees both). Returns the number of bytes written (0 when the connection takes none now; `ec`
  // set on failure), or nullopt when this transport cannot write outside the io thread: the client then
  // hands the write to the io thread. Lets a relayed publish go out without waking another thread.
  virtual std::optional<std::size_t> write_now(std::span<const boost::asio::const_buffer> buffers,
                                               boost::system::error_code& ec) {
    (void)buffers;
    (void)ec;
    return std::nullopt;
  }

  // Reading without the io thread, for the client's delivery thread, which then parses and delivers
  // without a thread hand-off. take_direct() is called once on the io thread, with no operation
  // under way, when the session starts on the stream; true means the stream is read from then on only
  // through read_some (async_read_some is no longer used) and the io thread is not woken by arriving
  // bytes. false (the default) keeps the reading on the io thread.
  virtual bool take_direct() { return false; }
  // Blocks until bytes have arrived and returns how many were read into `buffer`, or sets `ec` on
  // failure and at the end of the stream. One reader thread at a time.
  virtual std::size_t read_some(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) {
    (void)buffer;
    ec = boost::asio::error::operation_not_supported;
    return 0;
  }
  // read_some that may first wait a little for more: at most `bound` until `bytes` bytes are ready
  // (or the stream ends, fails or is interrupted, which end the wait at once), then it reads what
  // there is; only when nothing at all came within `bound` it blocks as read_some does. Lets the reader
  // take several packets in one read when they arrive close together. The default reads at once.
  virtual std::size_t read_gathered(boost::asio::mutable_buffer buffer, std::size_t bytes,
                                    std::chrono::microseconds bound, boost::system::error_code& ec) {
    (void)bytes;
    (void)bound;
    return read_some(buffer, ec);
  }
  // Ends the connection for both directions without closing the descriptor, from any thread: a
  // reader blocked in read_some returns with the end of the stream. The descriptor stays valid until
  // close(), so a reader on another thread never touches a reused one.
  virtual void interrupt() {}
};

struct OpenOptions {
  // Bounds the whole opening, every step of it: the lookup, the TCP connect, a proxy's exchange, the
  // TLS and the websocket handshakes.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // Reads an environment variable (proxy settings); nullopt when unset. Defaults to the process
  // environment; tests may replace it.
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// Called once, on the io thread: a failure text (the client shows it as "network Error : <text>") or
// an open stream.
using OpenHandler = std::function<void(rc::Error error, std::unique_ptr<Stream> stream)>;

// Opens the network connection that `uri` names. A scheme that no transport serves fails with
// "unknown protocol".
void open_stream(boost::asio::io_context& io, const BrokerUri& uri, const OpenOptions& options,
                 OpenHandler handler);

}  // namespace mqtt
