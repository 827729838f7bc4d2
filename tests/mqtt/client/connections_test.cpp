// The io thread's connections: a stream that the delivery thread reads by itself is only interrupted
// when its connection ends, and closed once the delivery thread lets go of it; every other one is closed
// at once. A descriptor closed under a blocked read could be reused by the next connection.
#include "mqtt/client/connections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using mqtt::detail::Connections;

// Writes what happens to it into `log`: "i<id>" when interrupted, "c<id>" when closed.
class FakeStream : public mqtt::Stream {
 public:
  FakeStream(std::string& log, int id, bool direct) : log_(log), id_(id), direct_(direct) {}
  void async_read_some(boost::asio::mutable_buffer, Handler) override {}
  void async_write(std::span<const boost::asio::const_buffer>, Handler) override {}
  void close() override { log_ += "c" + std::to_string(id_); }
  bool take_direct() override { return direct_; }
  void interrupt() override { log_ += "i" + std::to_string(id_); }

 private:
  std::string& log_;
  int id_;
  bool direct_;
};

TEST(Connections, AStreamUnderTheDeliveryThreadIsClosedOnlyOnceReleased) {
  struct Case {
    bool direct;
    bool handed;  // given to the delivery thread before it ended
    const char* at_drop;
    const char* at_release;
  };
  const Case cases[] = {
      {true, true, "i1", "i1c1"},  // read by the delivery thread itself: kept until released
      {true, false, "c1", "c1"},   // never handed: nobody reads it
      {false, true, "c1", "c1"},   // read through the io thread, which is the one closing it
      {false, false, "c1", "c1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("direct ") + (c.direct ? "yes" : "no") + ", handed " +
                 (c.handed ? "yes" : "no"));
    std::string log;
    Connections conns;
    conns.opened(1, std::make_unique<FakeStream>(log, 1, c.direct));
    EXPECT_FALSE(conns.is_live(1));
    ASSERT_NE(conns.start(1), nullptr);
    EXPECT_TRUE(conns.is_live(1));
    if (c.handed) {
      const auto h = conns.hand_over({});
      EXPECT_EQ(h.conn, 1u);
      EXPECT_EQ(h.direct, c.direct);
      EXPECT_TRUE(conns.is_live(1));
    }
    EXPECT_TRUE(conns.end_session(1));
    EXPECT_FALSE(conns.is_live(1));
    EXPECT_FALSE(conns.end_session(1));
    conns.drop(1);
    EXPECT_EQ(conns.stream(1), nullptr);
    EXPECT_EQ(log, c.at_drop);
    conns.opened(2, std::make_unique<FakeStream>(log, 2, c.direct));  // the next one meanwhile
    conns.released(1);
    EXPECT_EQ(log, c.at_release);
    EXPECT_NE(conns.stream(2), nullptr);
  }
}

TEST(Connections, StoppingInterruptsEveryStreamAndClosesThemAfterwards) {
  std::string log;
  Connections conns;
  conns.opened(1, std::make_unique<FakeStream>(log, 1, true));
  conns.start(1);
  conns.hand_over({});
  conns.end_session(1);
  conns.drop(1);  // still under the delivery thread
  conns.opened(2, std::make_unique<FakeStream>(log, 2, true));
  conns.start(2);
  conns.hand_over({});
  log.clear();
  conns.interrupt_all();
  EXPECT_FALSE(conns.is_live(2));
  EXPECT_FALSE(conns.is_live(2));
  EXPECT_EQ(log, "i2i1");
  conns.close_all();
  EXPECT_EQ(log, "i2i1c2c1");
  EXPECT_EQ(conns.stream(2), nullptr);
}

TEST(Connections, NumbersThatAreNotCurrentAreIgnored) {
  std::string log;
  Connections conns;
  conns.opened(3, std::make_unique<FakeStream>(log, 3, false));
  EXPECT_EQ(conns.start(2), nullptr);
  EXPECT_EQ(conns.stream(0), nullptr);
  EXPECT_FALSE(conns.end_session(3));  // opened, not carrying the session
  conns.drop(2);
  conns.released(2);
  EXPECT_EQ(log, "");
  conns.drop(3);
  EXPECT_EQ(log, "c3");
}

}  // namespace
