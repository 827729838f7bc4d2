// Round trips of the client through a real mosquitto broker: subscribe, publish, unsubscribe,
// wildcards, and a broker restart in the middle of a session.
#include "mqtt/client/client.hpp"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls every 5 ms until `pred` holds or the time is up. The last call after the deadline catches
// a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Collects messages in order of arrival. The mutex lets a test poll the list while a handler is
// still appending to it.
class Inbox {
 public:
  mqtt::MessageHandler handler() {
    // The handler holds only a pointer to this Inbox, and copies topic and payload into strings of
    // its own.
    return [this](mqtt::Client&, const mqtt::Message& m) {
      std::lock_guard lock(mu_);
      got_.emplace_back(std::string(m.topic), std::string(m.payload));
    };
  }
  // Returns a copy made under the lock, so the caller can compare it while more messages arrive.
  std::vector<std::pair<std::string, std::string>> got() const {
    std::lock_guard lock(mu_);
    return got_;
  }
  std::size_t size() const { return got().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> got_;
};

// Each client connected at the same time needs its own `id`: an MQTT broker closes the older
// connection when a second one comes with the same client identifier.
mqtt::Options options(const testsupport::Mosquitto& broker, std::string id) {
  mqtt::Options o;
  o.transport.broker = broker.uri();
  o.session.client_id = std::move(id);
  o.session.keep_alive = 5s;
  o.session.ping_timeout = 2s;
  o.session.connect_timeout = 5s;
  o.session.first_reconnect_pause = 100ms;
  o.session.max_reconnect_interval = 500ms;
  o.session.write_wait = 5s;
  return o;
}

// Returns void because ASSERT_FALSE leaves the function with a plain return.
void connect(mqtt::Client& c) {
  auto t = c.connect();
  t.wait();
  ASSERT_FALSE(t.error()) << t.error().message();
}

// Waits for the result, so that a message published after this call meets a subscription already
// in place.
void subscribe(mqtt::Client& c, const std::string& filter, mqtt::MessageHandler h) {
  auto t = c.subscribe(filter, 0, std::move(h));
  t.wait();
  ASSERT_FALSE(t.error()) << t.error().message();
}

class ClientWithMosquitto : public ::testing::Test {
 protected:
  // broker_ is built before SetUp runs, so the binary is looked for first: without one the test is
  // skipped, and only with one does a broker that is not ok count as a failure.
  void SetUp() override {
    if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto installed";
    ASSERT_TRUE(broker_.ok()) << broker_.error();
  }
  testsupport::Mosquitto broker_;
};

TEST_F(ClientWithMosquitto, SubscribePublishUnsubscribeRoundTrips) {
  // Declared before the clients, so the inboxes are destroyed after the clients that hold their
  // handlers.
  Inbox inbox, fallback;
  auto o = options(broker_, "sub");
  o.default_handler = fallback.handler();
  mqtt::Client sub(o);
  mqtt::Client pub(options(broker_, "pub"));
  connect(sub);
  connect(pub);
  subscribe(sub, "car/+/steering", inbox.handler());
  subscribe(sub, "mode/#", inbox.handler());

  // The length is given because the first byte is zero, where a plain C string would end.
  const std::string binary("\x00\x10\xff\x7f", 4);
  const std::string big(200 * 1024, 'b');
  // "mode/#" also matches "mode" itself, the parent level. The payloads include an empty one and
  // one of 204800 bytes.
  const std::vector<std::pair<std::string, std::string>> sent = {
      {"car/user/steering", binary}, {"mode", "m"}, {"mode/a/b", ""}, {"car/pilot/steering", big}};
  for (const auto& [topic, payload] : sent) {
    auto t = pub.publish(topic, 0, false, payload);
    // A publication at quality of service 0 gets no acknowledgement, so its token is done on
    // return.
    EXPECT_TRUE(t.done());
    EXPECT_FALSE(t.error()) << topic;
  }
  ASSERT_TRUE(eventually([&] { return inbox.size() >= sent.size(); }));
  EXPECT_EQ(inbox.got(), sent);  // in order, byte for byte

  auto u = sub.unsubscribe({"car/+/steering", "mode/#"});
  u.wait();
  EXPECT_FALSE(u.error());
  // Nothing is subscribed any more: a later message reaches neither the handlers nor the default one.
  pub.publish("mode", 0, false, "after").wait();
  // "probe" is published after "after" by the same client, so a stray delivery would arrive ahead
  // of it. A count of exactly 5, with "probe" last, shows that none came.
  subscribe(sub, "probe", inbox.handler());
  pub.publish("probe", 0, false, "p").wait();
  ASSERT_TRUE(eventually([&] { return inbox.size() == sent.size() + 1; }));
  EXPECT_EQ(inbox.got().back().first, "probe");
  EXPECT_EQ(fallback.size(), 0u);

  sub.disconnect(50ms);
  pub.disconnect(50ms);
}

TEST_F(ClientWithMosquitto, RelaysFromInsideAHandler) {
  Inbox out;
  mqtt::Client relay(options(broker_, "relay"));
  mqtt::Client ends(options(broker_, "ends"));
  connect(relay);
  connect(ends);
  // Both subscriptions stand before the first message, because one that is not retained is lost
  // when nobody is subscribed.
  subscribe(ends, "out", out.handler());
  subscribe(relay, "in",
            [](mqtt::Client& c, const mqtt::Message& m) { c.publish("out", 0, false, m.payload); });
  for (int i = 0; i < 100; ++i) ends.publish("in", 0, false, std::to_string(i));
  ASSERT_TRUE(eventually([&] { return out.size() == 100; }));
  auto got = out.got();
  // Each number has gone through the broker twice, so this checks the order over both hops.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i].second, std::to_string(i));
}

TEST_F(ClientWithMosquitto, ABrokerRestartIsFollowedByResubscriptionAndDeliveries) {
  Inbox inbox;
  std::mutex mu;
  std::vector<mqtt::ConnectionEvent> events;
  auto o = options(broker_, "steering");
  o.on_connection_event = [&](const mqtt::ConnectionEvent& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  mqtt::Client client(o);
  connect(client);
  subscribe(client, "steering/#", inbox.handler());

  ASSERT_TRUE(broker_.restart()) << broker_.error();
  // is_connected() alone could still be true before the loss is noticed, so the event is awaited
  // as well.
  auto reconnected = [&] {
    std::lock_guard lock(mu);
    for (const auto& e : events)
      if (e.kind == mqtt::ConnectionEvent::Kind::kReconnected) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return reconnected() && client.is_connected(); }, 20s));
  {
    std::lock_guard lock(mu);
    // At least the loss and the reconnection are there; other events may lie between them.
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[0].kind, mqtt::ConnectionEvent::Kind::kConnectionLost);
    for (const auto& e : events) EXPECT_NE(e.kind, mqtt::ConnectionEvent::Kind::kResubscribeFailed);
  }
  mqtt::Client pub(options(broker_, "pub"));
  connect(pub);
  // The test does not subscribe `client` again, so this delivery shows that the client restored
  // "steering/#" itself.
  pub.publish("steering/user", 0, false, "after restart");
  ASSERT_TRUE(eventually([&] { return inbox.size() == 1; }));
  EXPECT_EQ(inbox.got()[0], (std::pair<std::string, std::string>{"steering/user", "after restart"}));
  // Our own publications work again too.
  Inbox echo;
  subscribe(pub, "echo", echo.handler());
  EXPECT_FALSE(client.publish("echo", 0, false, "e").error());
  ASSERT_TRUE(eventually([&] { return echo.size() == 1; }));
}

}  // namespace
