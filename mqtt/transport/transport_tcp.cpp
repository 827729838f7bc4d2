#include "mqtt/transport/transport_tcp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "mqtt/transport/tcp_dial.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

void set_blocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The socket goes to Asio for the opening and the handshake. Once the session runs, take_direct()
// takes the descriptor out of Asio's reactor: the delivery thread reads it with a blocking recv, and the
// io thread is no longer woken by every arriving packet. Only a write that the socket cannot take at
// once gives it back to the reactor, until that write is done.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : impl_(std::make_shared<Impl>(std::move(socket))) {
    boost::system::error_code ignored;
    impl_->socket.set_option(tcp::no_delay(true), ignored);
    impl_->fd = impl_->socket.native_handle();
    impl_->buffers.reserve(4);
  }
  ~TcpStream() override { close(); }

  void async_read_some(net::mutable_buffer buffer, Handler handler) override {
    impl_->socket.async_read_some(buffer, std::move(handler));
  }

  void async_write(std::span<const net::const_buffer> buffers, Handler handler) override {
    // The descriptors are copied: the caller's span may be a temporary, only the bytes must stay.
    impl_->buffers.assign(buffers.begin(), buffers.end());
    if (!impl_->direct) return net::async_write(impl_->socket, impl_->buffers, std::move(handler));
    boost::system::error_code ec;
    impl_->socket.assign(impl_->protocol, impl_->fd, ec);
    if (ec)
      return net::post(impl_->socket.get_executor(), [handler = std::move(handler), ec] { handler(ec, 0); });
    net::async_write(
        impl_->socket, impl_->buffers,
        [impl = impl_, handler = std::move(handler)](const boost::system::error_code& ec, std::size_t n) {
          // Out of the reactor again, unless close() took the descriptor meanwhile.
          if (impl->socket.is_open()) {
            boost::system::error_code ignored;
            set_blocking(impl->socket.release(ignored));
          }
          handler(ec, n);
        });
  }

  void close() override {
    boost::system::error_code ignored;
    if (impl_->socket.is_open())
      impl_->socket.close(ignored);
    else if (impl_->direct && impl_->fd >= 0)
      ::close(impl_->fd);
    impl_->fd = -1;
  }

  std::optional<std::size_t> write_now(std::span<const net::const_buffer> buffers,
                                       boost::system::error_code& ec) override {
    // sendmsg on the descriptor, not an Asio call: Asio's socket object is the io thread's, while the
    // kernel allows one writer beside a reader. MSG_DONTWAIT keeps the caller from blocking.
    std::array<iovec, 64> iov;
    std::size_t count = 0;
    for (const auto& b : buffers) {
      if (count == iov.size()) break;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(impl_->fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  bool take_direct() override {
    boost::system::error_code ec;
    auto endpoint = impl_->socket.local_endpoint(ec);
    if (ec) return false;
    impl_->protocol = endpoint.protocol();
    int fd = impl_->socket.release(ec);
    if (ec) return false;
    impl_->fd = fd;
    impl_->direct = true;
    set_blocking(fd);  // one recv per wake-up, no poll; writes stay non-blocking with MSG_DONTWAIT
    return true;
  }

  std::size_t read_some(net::mutable_buffer buffer, boost::system::error_code& ec) override {
    set_low_water(1);
    for (;;) {
      if (std::size_t n = recv_once(buffer, 0, ec); n > 0 || ec) return n;
      // Non-blocking for a moment, while a write waits in the reactor.
      pollfd p{impl_->fd, POLLIN, 0};
      ::poll(&p, 1, -1);
    }
  }

  // The kernel wakes a reader only once SO_RCVLOWAT bytes are queued (or at the end of the stream, an
  // error or a shutdown), so the packets that arrive meanwhile cost no wake-up; ppoll bounds the wait
  // to the microsecond, unlike SO_RCVTIMEO. The low-water mark stays set while the reader keeps
  // gathering, so that a gathered read costs a ppoll and a recv.
  std::size_t read_gathered(net::mutable_buffer buffer, std::size_t bytes, std::chrono::microseconds bound,
                            boost::system::error_code& ec) override {
    bytes = std::min(bytes, buffer.size());
    if (bytes <= 1 || bound.count() <= 0) return read_some(buffer, ec);
    set_low_water(bytes);
    const auto us = std::min<std::chrono::microseconds::rep>(bound.count(), 999'999);
    timespec wait{0, static_cast<long>(us * 1000)};
    pollfd p{impl_->fd, POLLIN, 0};
    ::ppoll(&p, 1, &wait, nullptr);  // ready, ended, failed or the bound passed: the recv tells which
    if (std::size_t n = recv_once(buffer, MSG_DONTWAIT, ec); n > 0 || ec) return n;
    return read_some(buffer, ec);  // nothing came
  }

  void interrupt() override { ::shutdown(impl_->fd, SHUT_RDWR); }

 private:
  struct Impl {
    explicit Impl(tcp::socket s) : socket(std::move(s)) {}
    tcp::socket socket;  // holds the descriptor until take_direct, and during a write that waits
    int fd = -1;
    bool direct = false;
    tcp protocol = tcp::v4();
    std::vector<net::const_buffer> buffers;
    std::size_t low_water = 1;  // SO_RCVLOWAT as last set; the reader's only
  };

  // One recv, again after a signal: the bytes read; 0 with `ec` set at the end of the stream or on a
  // failure; 0 with `ec` clear when nothing is there yet (MSG_DONTWAIT, or while the socket is
  // non-blocking).
  std::size_t recv_once(net::mutable_buffer buffer, int flags, boost::system::error_code& ec) {
    ec.clear();
    for (;;) {
      const ssize_t n = ::recv(impl_->fd, buffer.data(), buffer.size(), flags);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK)
        ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  // setsockopt fails only on a descriptor that is no longer a socket, which the next recv reports.
  void set_low_water(std::size_t bytes) {
    if (impl_->low_water == bytes) return;
    int v = static_cast<int>(bytes);
    if (::setsockopt(impl_->fd, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v) == 0) impl_->low_water = bytes;
  }
  std::shared_ptr<Impl> impl_;  // a write under way keeps it
};

}  // namespace

std::unique_ptr<Stream> make_tcp_stream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

void open_tcp(net::io_context& io, const BrokerUri& uri, const OpenOptions& options, const Deadline& deadline,
              OpenHandler handler) {
  connect_tcp(io, uri.host, uri.port, options, deadline,
              [handler = std::move(handler)](rc::Error e, tcp::socket socket) {
                if (e) return handler(std::move(e), nullptr);
                handler(rc::Error(), make_tcp_stream(std::move(socket)));
              });
}

}  // namespace mqtt::detail
