#include "mqtt/transport_tcp.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/asio/write.hpp>

#include "mqtt/proxy_socks5.hpp"

namespace mqtt::detail {

namespace net = boost::asio;
using net::ip::tcp;

namespace {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    buffers_.reserve(4);
  }
  ~TcpStream() override { close(); }

  void async_read_some(net::mutable_buffer buffer, Handler handler) override {
    socket_.async_read_some(buffer, std::move(handler));
  }

  void async_write(std::span<const net::const_buffer> buffers, Handler handler) override {
    // The descriptors are copied: the caller's span may be a temporary, only the bytes must stay.
    buffers_.assign(buffers.begin(), buffers.end());
    net::async_write(socket_, buffers_, std::move(handler));
  }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::optional<std::size_t> write_now(std::span<const net::const_buffer> buffers,
                                       boost::system::error_code& ec) override {
    // sendmsg on the descriptor, not an Asio call: Asio's socket object is the io thread's, while the
    // kernel allows one writer beside a pending read. MSG_DONTWAIT keeps the caller from blocking.
    std::array<iovec, 8> iov;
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
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  tcp::socket socket_;
  std::vector<net::const_buffer> buffers_;
};

}  // namespace

std::unique_ptr<Stream> make_tcp_stream(tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

void open_tcp(net::io_context& io, const BrokerUri& uri, const OpenOptions& options, OpenHandler handler) {
  connect_tcp(io, uri.host, uri.port, options,
              [handler = std::move(handler)](rc::Error e, tcp::socket socket, Deadline) {
                if (e) return handler(std::move(e), nullptr);
                handler(rc::Error(), make_tcp_stream(std::move(socket)));
              });
}

}  // namespace mqtt::detail
