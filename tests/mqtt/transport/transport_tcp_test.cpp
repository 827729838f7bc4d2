// The TCP stream's direct reads, as the client's delivery thread makes them, against a peer socket of
// the test on 127.0.0.1: a gathering read waits for the bytes it asked for, at most its bound, and a
// stop, the end of the stream or a read that asks for any byte is not held up by it.
#include "mqtt/transport/transport_tcp.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace {

using namespace std::chrono_literals;
namespace net = boost::asio;
using net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

// A stream taken over for direct reads, and the peer that writes to it.
class Connected {
 public:
  Connected() {
    tcp::acceptor acceptor(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    tcp::socket ours(io_);
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer_);
    peer_.set_option(tcp::no_delay(true));  // every write its own segment
    stream_ = mqtt::detail::make_tcp_stream(std::move(ours));
    taken_ = stream_->take_direct();
  }
  ~Connected() {
    disarm();
    if (rescue_.joinable()) rescue_.join();
    stream_->close();
  }

  bool taken() const { return taken_; }
  mqtt::Stream& stream() { return *stream_; }
  void write(std::size_t bytes) { net::write(peer_, net::buffer(std::string(bytes, 'x'))); }
  void close_peer() { peer_.close(); }

  // A read that waits for more than it should would hang the test: 5 s on, the peer writes a
  // kilobyte, so that the read returns with a count the test does not expect.
  void arm_rescue() {
    if (rescue_.joinable()) rescue_.join();
    done_ = false;
    rescue_ = std::thread([this] {
      for (int i = 0; i < 500 && !done_; ++i) std::this_thread::sleep_for(10ms);
      if (!done_) write(1024);
    });
  }
  void disarm() { done_ = true; }

 private:
  net::io_context io_;
  tcp::socket peer_{io_};
  std::unique_ptr<mqtt::Stream> stream_;
  bool taken_ = false;
  std::atomic<bool> done_{false};
  std::thread rescue_;
};

TEST(TcpStreamRead, AGatheringReadTakesWhatItAskedForInOneRead) {
  Connected c;
  ASSERT_TRUE(c.taken());
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(20ms);
      c.write(100);
    }
  });
  char buf[4096];
  error_code ec;
  const std::size_t n = c.stream().read_gathered(net::buffer(buf), 300, 10s, ec);
  writer.join();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, 300u);
  // A read that asks for any byte returns with one.
  c.arm_rescue();
  c.write(1);
  EXPECT_EQ(c.stream().read_some(net::buffer(buf), ec), 1u);
  c.disarm();
}

TEST(TcpStreamRead, AtItsBoundAGatheringReadTakesWhatCame) {
  struct Case {
    const char* name;
    std::size_t written_before;  // bytes there when the read starts
    std::size_t written_after;   // bytes written 50 ms after the bound
    std::size_t want;
  };
  const Case cases[] = {
      {"some came", 100, 0, 100},
      {"nothing came: it waits for any byte, as a plain read does", 0, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connected conn;
    ASSERT_TRUE(conn.taken());
    if (c.written_before) conn.write(c.written_before);
    std::thread writer([&] {
      if (!c.written_after) return;
      std::this_thread::sleep_for(70ms);
      conn.write(c.written_after);
    });
    conn.arm_rescue();
    char buf[4096];
    error_code ec;
    const std::size_t n = conn.stream().read_gathered(net::buffer(buf), 300, 20ms, ec);
    conn.disarm();
    writer.join();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, c.want);
  }
}

TEST(TcpStreamRead, AStopOrTheEndOfTheStreamEndsAGatheringWaitAtOnce) {
  for (bool by_peer : {false, true}) {
    SCOPED_TRACE(by_peer ? "the peer closes" : "interrupt");
    Connected c;
    ASSERT_TRUE(c.taken());
    c.write(10);  // fewer than asked: the wait goes on
    std::thread stopper([&] {
      std::this_thread::sleep_for(20ms);
      if (by_peer)
        c.close_peer();
      else
        c.stream().interrupt();
    });
    char buf[4096];
    error_code ec;
    const auto start = Clock::now();
    std::size_t n = c.stream().read_gathered(net::buffer(buf), 300, 60s, ec);
    // What came before the end is read first.
    EXPECT_EQ(n, 10u);
    EXPECT_FALSE(ec) << ec.message();
    n = c.stream().read_gathered(net::buffer(buf), 300, 60s, ec);
    stopper.join();
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(ec, net::error::eof);
    EXPECT_LT(Clock::now() - start, 30s) << "the wait ran to its bound";
  }
}

}  // namespace
