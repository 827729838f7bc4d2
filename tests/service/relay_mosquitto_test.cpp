// The arbiter relaying through a real mosquitto: bytes, QoS and retain flag of what reaches a
// subscriber of the output topic, and forwarding that resumes after the broker restarts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "cli/connect.hpp"
#include "part/steering_part.hpp"
#include "tests/support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;

struct Received {
  std::string topic, payload;
  std::uint8_t qos;
  bool retained;
};

// Collects what a client receives; waited on from the test thread.
class Inbox {
 public:
  mqtt::MessageHandler Handler() {
    return [this](mqtt::Client&, const mqtt::Message& m) {
      std::lock_guard lock(mu_);
      got_.push_back({std::string(m.topic), std::string(m.payload), m.qos, m.retained});
      cv_.notify_all();
    };
  }
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return got_.size() >= n; });
  }
  std::vector<Received> Got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

mqtt::Options Fast(const std::string& uri, const std::string& id) {
  mqtt::Options o = cli::SessionSettings();
  o.transport.broker = uri;
  o.session.client_id = id;
  o.session.first_reconnect_pause = 50ms;
  o.session.max_reconnect_interval = 200ms;
  return o;
}

std::unique_ptr<mqtt::Client> Open(const std::string& uri, const std::string& id) {
  auto c = std::make_unique<mqtt::Client>(Fast(uri, id));
  mqtt::Token t = c->connect();
  t.wait();
  EXPECT_FALSE(t.error()) << t.error().message();
  return c;
}

void Subscribe(mqtt::Client& c, const std::string& filter, std::uint8_t qos, mqtt::MessageHandler h) {
  mqtt::Token t = c.subscribe(filter, qos, std::move(h));
  t.wait();
  ASSERT_FALSE(t.error()) << t.error().message();
}

void Publish(mqtt::Client& c, const std::string& topic, std::string_view payload) {
  c.publish(topic, 0, false, payload).wait();
}

class RelayThroughMosquitto : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto program";
    ASSERT_TRUE(broker_.ok()) << broker_.error();
    mqtt::Options fast = Fast("", "");
    cli::Connection conn = cli::ConnectWithOptions(fast, broker_.uri(), "", "", "velmora-steering");
    ASSERT_FALSE(conn.error) << conn.error.message();
    service_ = std::move(conn.client);
    arbiter_ = part::NewPart(*service_, "car/steering", "car/mode", "car/rc", "car/tf");
    started_ = std::async(std::launch::async, [this] { return arbiter_->Start(); });
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!arbiter_->hasReleaseSignal() && std::chrono::steady_clock::now() < deadline) {
      ASSERT_NE(started_.wait_for(5ms), std::future_status::ready) << started_.get().message();
    }
    ASSERT_TRUE(arbiter_->hasReleaseSignal());
    // A QoS 1 subscription, so that a QoS above 0 on the relayed publication would show.
    subscriber_ = Open(broker_.uri(), "test-subscriber");
    Subscribe(*subscriber_, "car/steering", 1, out_.Handler());
    publisher_ = Open(broker_.uri(), "test-publisher");
  }
  void TearDown() override {
    if (arbiter_) {
      arbiter_->Stop();
      ASSERT_EQ(started_.wait_for(20s), std::future_status::ready);
      EXPECT_FALSE(started_.get());
    }
    if (publisher_) publisher_->disconnect(50ms);
    if (subscriber_) subscriber_->disconnect(50ms);
  }

  testsupport::Mosquitto broker_;
  std::unique_ptr<mqtt::Client> service_;
  std::unique_ptr<part::SteeringPart> arbiter_;
  std::future<rc::Error> started_;
  std::unique_ptr<mqtt::Client> subscriber_, publisher_;
  Inbox out_;
};

TEST_F(RelayThroughMosquitto, ForwardsTheSelectedSourceByteForByte) {
  const std::string not_protobuf("\xff\x00\x07 not a record", 16);
  // One publisher: the broker and the arbiter keep its order, so a forwarded message behind a
  // dropped one proves the drop.
  Publish(*publisher_, "car/tf", "autopilot while USER");
  Publish(*publisher_, "car/rc", "");
  Publish(*publisher_, "car/rc", not_protobuf);
  Publish(*publisher_, "car/mode", std::string("\x08\x02", 2));  // PILOT
  Publish(*publisher_, "car/rc", "radio while PILOT");
  Publish(*publisher_, "car/tf", "autopilot while PILOT");
  ASSERT_TRUE(out_.WaitFor(3, 20s));

  const std::vector<std::string> want = {"", not_protobuf, "autopilot while PILOT"};
  std::vector<Received> got = out_.Got();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].topic, "car/steering");
    EXPECT_EQ(got[i].payload, want[i]);
    EXPECT_EQ(got[i].qos, 0);
    EXPECT_FALSE(got[i].retained);
  }

  // Nothing was retained: a late subscriber gets nothing on the output topic before a marker
  // published after its subscription.
  Inbox late;
  auto latecomer = Open(broker_.uri(), "test-latecomer");
  Subscribe(*latecomer, "car/steering", 0, late.Handler());
  Subscribe(*latecomer, "test/marker", 0, late.Handler());
  Publish(*publisher_, "test/marker", "m");
  ASSERT_TRUE(late.WaitFor(1, 20s));
  EXPECT_EQ(late.Got()[0].topic, "test/marker");
  latecomer->disconnect(50ms);
  EXPECT_EQ(out_.Got().size(), want.size()) << "a dropped message was forwarded late";
}

TEST_F(RelayThroughMosquitto, ForwardingResumesAfterABrokerRestart) {
  Publish(*publisher_, "car/rc", "before");
  ASSERT_TRUE(out_.WaitFor(1, 20s));

  ASSERT_TRUE(broker_.kill());
  ASSERT_TRUE(broker_.restart()) << broker_.error();
  // Every client reconnects on its own; publish until one message makes the whole way again.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  bool resumed = false;
  while (!resumed && std::chrono::steady_clock::now() < deadline) {
    Publish(*publisher_, "car/rc", "after");
    resumed = out_.WaitFor(2, 200ms);
  }
  ASSERT_TRUE(resumed) << "nothing was forwarded after the restart";
  EXPECT_EQ(out_.Got()[1].payload, "after");
}

}  // namespace
