// Protocol behaviour of the client against the scripted fake broker, with short timings.
#include "mqtt/client/client.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/fake_broker.hpp"
#include "tests/support/time_scale.hpp"

namespace {

using namespace std::chrono_literals;
using mqtt::ConnectionEvent;
using mqtt::packet::Type;
using testsupport::FakeBroker;
using testsupport::On;
using testsupport::Reply;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 10s;  // generous: only a failing test waits this long

bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = kWait) {
  auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// What the client reports about its connection, collected for the test thread.
class Events {
 public:
  std::function<void(const ConnectionEvent&)> sink() {
    return [this](const ConnectionEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
  }
  std::size_t count(ConnectionEvent::Kind kind) const {
    std::lock_guard lock(mu_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.kind == kind;
    return n;
  }
  std::vector<ConnectionEvent> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool wait(ConnectionEvent::Kind kind, std::size_t n = 1) {
    return eventually([&] { return count(kind) >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::vector<ConnectionEvent> events_;
};

// Messages a handler saw, as copies.
struct Seen {
  std::string handler, topic, payload;
  bool operator==(const Seen&) const = default;
};
class Recorder {
 public:
  mqtt::MessageHandler handler(std::string name) {
    return [this, name](mqtt::Client&, const mqtt::Message& m) {
      std::lock_guard lock(mu_);
      seen_.push_back({name, std::string(m.topic), std::string(m.payload)});
    };
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::size_t size() const { return seen().size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

// Accepts one connection, answers its CONNECT, sends `then_send` and then reads nothing: the client's
// writes stall once the socket buffers are full.
class DeafBroker {
 public:
  explicit DeafBroker(mqtt::packet::Bytes then_send = {}) : acceptor_(io_), then_send_(std::move(then_send)) {
    namespace net = boost::asio;
    net::ip::tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(net::socket_base::receive_buffer_size(4096));  // inherited by the connection
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      boost::system::error_code ec;
      acceptor_.accept(socket_, ec);
      if (ec) return;
      fd_ = socket_.native_handle();
      std::array<std::uint8_t, 256> connect;
      socket_.read_some(net::buffer(connect), ec);
      const std::uint8_t connack[] = {0x20, 0x02, 0x00, 0x00};
      net::write(socket_, net::buffer(connack), ec);
      if (!then_send_.empty()) net::write(socket_, net::buffer(then_send_), ec);
    });
  }
  ~DeafBroker() {
    namespace net = boost::asio;
    boost::system::error_code ec;
    net::ip::tcp::socket unblock(io_);  // in case nobody connected, the accept returns
    unblock.connect({net::ip::make_address("127.0.0.1"), port_}, ec);
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // and a write to a client that stopped reading ends
    thread_.join();
    socket_.close(ec);
    acceptor_.close(ec);
  }
  std::string uri() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::ip::tcp::socket socket_{io_};
  std::atomic<int> fd_{-1};
  mqtt::packet::Bytes then_send_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

mqtt::Options fast_options(const std::string& uri) {
  mqtt::Options o;
  o.transport.broker = uri;
  o.session.client_id = "steering";
  o.session.keep_alive = 2s;
  o.session.ping_timeout = 1s;
  o.session.connect_timeout = 2s;
  o.session.first_reconnect_pause = 100ms;
  o.session.max_reconnect_interval = 400ms;
  o.session.write_wait = 2s;
  return o;
}

rc::Error connect_error(mqtt::Client& c) {
  auto t = c.connect();
  t.wait();
  return t.error();
}

TEST(ClientConnect, FallsBackTo31OnceAndReportsTheLastAttempt) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // to the 3.1.1 CONNECT, then to the 3.1 one
    std::string want_error;      // empty: connected
  };
  // Which answer leads where is the session's (tests/mqtt/session/session_test.cpp); here, that the second
  // attempt is a new network connection, and the texts of what the engine reads.
  const Case cases[] = {
      {"3.1.1 refused, 3.1 accepted", {Reply::answer(1), Reply::answer(0)}, ""},
      {"no CONNACK first, twice",
       {Reply::send_raw({0xD0, 0x00}), Reply::send_raw({0xD0, 0x00})},
       "network Error : non-CONNACK first packet received"},
      {"refused, then closed", {Reply::answer(2), Reply::close()}, "network Error : EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    broker.queue_replies(On::kConnect, c.replies);
    mqtt::Client client(fast_options(broker.uri()));
    auto e = connect_error(client);
    EXPECT_EQ(e.message(), c.want_error);
    EXPECT_EQ(client.is_connected(), c.want_error.empty());
    auto connects = broker.packets(Type::kConnect);
    ASSERT_EQ(connects.size(), 2u);
    EXPECT_EQ(connects[0].connect->protocol_name, "MQTT");
    EXPECT_EQ(connects[0].connect->level, 4);
    EXPECT_EQ(connects[1].connect->protocol_name, "MQIsdp");
    EXPECT_EQ(connects[1].connect->level, 3);
    EXPECT_NE(connects[0].connection, connects[1].connection);  // a new network connection
  }
}

TEST(ClientConnect, UnreachableOrUnusableBrokers) {
  FakeBroker closed;
  closed.stop_accepting();
  std::string port = std::to_string(closed.port());
  struct Case {
    std::string uri, want_prefix, want_part;
  };
  const Case cases[] = {
      {"tcp://127.0.0.1:" + port, "network Error : ", "connection refused"},
      {"foo://127.0.0.1:" + port, "network Error : unknown protocol", ""},
      {"tcp://[::1:" + port, "no servers defined to connect to", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    mqtt::Client client(fast_options(c.uri));
    auto e = connect_error(client);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message().rfind(c.want_prefix, 0), 0u) << e.message();
    EXPECT_NE(e.message().find(c.want_part), std::string::npos) << e.message();
    EXPECT_FALSE(client.is_connected());
  }
  EXPECT_EQ(closed.accepted_connections(), 0u);
}

TEST(ClientConnect, UriForms) {
  FakeBroker broker;
  std::string port = std::to_string(broker.port());
  for (std::string uri :
       {":" + port, "127.0.0.1:" + port, "TCP://127.0.0.1:" + port, "Mqtt://127.0.0.1:" + port}) {
    SCOPED_TRACE(uri);
    mqtt::Client client(fast_options(uri));
    EXPECT_FALSE(connect_error(client));
    EXPECT_TRUE(client.is_connected());
  }
}

TEST(ClientConnect, ConnectCarriesTheSettings) {
  struct Case {
    const char* name;
    std::string user_info, username, password, client_id;
    std::optional<std::string> want_user, want_pass;
  };
  const Case cases[] = {
      {"both", "", "car", "secret", "steering", "car", "secret"},
      {"password without user", "", "", "secret", "steering", std::nullopt, std::nullopt},
      {"user without password", "", "car", "", "steering", "car", std::nullopt},
      {"empty client id", "", "", "", "", std::nullopt, std::nullopt},
      {"URI user replaces both", "uri:pw@", "car", "secret", "x", "uri", "pw"},
      {"URI user keeps the password", "uri@", "car", "secret", "x", "uri", "secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    auto o = fast_options("tcp://" + c.user_info + "127.0.0.1:" + std::to_string(broker.port()));
    o.session.username = c.username;
    o.session.password = c.password;
    o.session.client_id = c.client_id;
    mqtt::Client client(o);
    ASSERT_FALSE(connect_error(client));
    auto connects = broker.packets(Type::kConnect);
    ASSERT_EQ(connects.size(), 1u);
    const auto& f = *connects[0].connect;
    EXPECT_EQ(f.client_id, c.client_id);
    EXPECT_EQ(f.username, c.want_user);
    EXPECT_EQ(f.password, c.want_pass);
    EXPECT_TRUE(f.clean_session());
    EXPECT_EQ(f.keep_alive, 2);
    EXPECT_FALSE(f.will_topic);
  }
}

TEST(ClientReconnect, SubscribesAgainUntilEverySubscriptionIsInPlaceAndDeliveriesResume) {
  FakeBroker broker;
  Events events;
  Recorder rec;
  auto o = fast_options(broker.uri());
  o.on_connection_event = events.sink();
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  for (const char* f : {"mode", "steering/+", "$share/g/pilot"}) {
    auto t = client.subscribe(f, 0, rec.handler(f));
    t.wait();
    ASSERT_FALSE(t.error()) << f;
  }
  // The broker refuses the second filter on the new connection: that connection ends, and the next
  // one subscribes all three again.
  broker.queue_replies(On::kSubscribe, {Reply::answer(), Reply::answer(0x80)});
  ASSERT_TRUE(broker.drop_connection());
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 9, kWait));
  ASSERT_TRUE(events.wait(ConnectionEvent::Kind::kReconnected, 2));
  ASSERT_TRUE(eventually([&] { return client.is_connected(); }));
  auto subs = broker.packets(Type::kSubscribe);
  ASSERT_EQ(subs.size(), 9u);
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t conn : {1u, 2u}) {
      SCOPED_TRACE(conn);
      const auto& again = subs[i + 3 * conn];
      EXPECT_EQ(again.connection, conn);
      EXPECT_EQ(again.filters, subs[i].filters);  // as first sent, in attachment order
      EXPECT_EQ(again.requested_qos, std::vector<std::uint8_t>{0});
    }
  }
  EXPECT_TRUE(broker.closed_by_client(1));
  auto failed = events.all();
  std::erase_if(failed, [](const auto& e) { return e.kind != ConnectionEvent::Kind::kResubscribeFailed; });
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].filter, "steering/+");
  EXPECT_EQ(failed[0].error.message(), "subscription refused by the broker");

  ASSERT_TRUE(broker.publish("mode", "m"));
  ASSERT_TRUE(broker.publish("steering/x", "s"));
  ASSERT_TRUE(broker.publish("pilot", "p"));
  ASSERT_TRUE(eventually([&] { return rec.size() == 3; }));
  EXPECT_EQ(rec.seen(),
            (std::vector<Seen>{
                {"mode", "mode", "m"}, {"steering/+", "steering/x", "s"}, {"$share/g/pilot", "pilot", "p"}}));
}

TEST(ClientState, AStuckWriterTimesCallersOutAndCountsAsALostConnection) {
  DeafBroker broker;
  Events events;
  auto o = fast_options(broker.uri());
  o.session.write_wait = 300ms;
  o.session.first_reconnect_pause = 10s;
  o.on_connection_event = events.sink();
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  // One publisher fills the socket until its write cannot finish.
  rc::Error last;
  std::thread flood([&] {
    const std::string payload(1 << 20, 'f');
    for (int i = 0; i < 64; ++i) {
      auto t = client.publish("flood", 0, false, payload);
      if (t.error()) {
        last = t.error();
        return;
      }
    }
  });
  // Meanwhile the others wait for the writer at most write_wait.
  ASSERT_TRUE(eventually([&] {
    auto t = client.publish("other", 0, false, "x");
    return t.error().message() == "publish was broken by timeout";
  }));
  EXPECT_EQ(client.subscribe("a", 0, nullptr).error().message(), "subscribe was broken by timeout");
  EXPECT_EQ(client.unsubscribe({"a"}).error().message(), "unsubscribe was broken by timeout");
  // The ping cannot go out either: after keep alive plus ping time-out the connection counts as lost.
  ASSERT_TRUE(events.wait(ConnectionEvent::Kind::kConnectionLost));
  flood.join();
  EXPECT_EQ(last.message(), "connection lost before Publish completed");
}

// Without a keep-alive to notice it, a broker that stopped reading is given up once the write under
// way has made no progress for the stall time-out.
TEST(ClientState, AWriteWithoutProgressForTheStallTimeOutEndsTheConnection) {
  DeafBroker broker;
  Events events;
  auto o = fast_options(broker.uri());
  o.session.keep_alive = 0s;
  o.session.write_wait = 200ms;
  o.session.write_stall_timeout = 600ms;
  o.session.first_reconnect_pause = 10s;
  o.session.max_reconnect_interval = 10s;
  o.on_connection_event = events.sink();
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  rc::Error last;
  std::thread flood([&] {
    const std::string payload(1 << 20, 'f');
    for (int i = 0; i < 64 && !last; ++i) last = client.publish("flood", 0, false, payload).error();
  });
  ASSERT_TRUE(events.wait(ConnectionEvent::Kind::kConnectionLost));
  flood.join();
  EXPECT_EQ(events.all().front().error.message(), "write made no progress, disconnecting");
  EXPECT_EQ(events.all().front().pause, 10s);
  EXPECT_EQ(last.message(), "connection lost before Publish completed");
}

// A broker that stops reading while it still sends: the handlers' relays that the connection cannot take
// are dropped and counted instead of holding the delivery thread, which reads on and runs every
// handler, until the stall time-out ends the connection. A relay too large to be copied waits for its
// bytes, but as a wait for the network: the delivery thread does not count as busy meanwhile.
TEST(ClientState, AStalledConnectionNeverHoldsTheDeliveryThread) {
  struct Case {
    const char* name;
    std::size_t payload, count;
    bool drops;  // small relays are dropped; a large one waits until the connection ends
  };
  const Case cases[] = {
      {"steering-sized relays", 8 * 1024, 600, true},
      {"one relay larger than a copy", 4 << 20, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mqtt::packet::Bytes records;
    const std::string payload(c.payload, 'r');
    for (std::size_t i = 0; i < c.count; ++i)
      mqtt::packet::encode_publish(mqtt::packet::Publish{"in", payload, 0, false, false, 0}, records);
    DeafBroker broker(records);
    Events events;
    auto o = fast_options(broker.uri());
    o.session.keep_alive = 0s;
    o.session.write_wait = 10s;  // what a handler waited for the writer before
    o.session.write_stall_timeout = 2s;
    o.session.first_reconnect_pause = 10s;
    o.session.max_reconnect_interval = 10s;
    o.on_connection_event = events.sink();
    std::atomic<std::size_t> handled{0};
    std::atomic<bool> in_handler{false};
    std::mutex mu;
    Clock::duration longest{0};
    o.default_handler = [&](mqtt::Client& cl, const mqtt::Message& m) {
      in_handler = true;
      const auto t0 = Clock::now();
      cl.publish("out", 0, false, m.payload);
      {
        std::lock_guard lock(mu);
        longest = std::max(longest, Clock::now() - t0);
      }
      in_handler = false;
      ++handled;
    };
    mqtt::Client client(o);
    ASSERT_FALSE(connect_error(client));
    // Whatever the handler waits for, the delivery thread is never seen busy for long.
    Clock::duration busiest{0};
    bool seen_waiting_in_handler = false;
    const auto end = Clock::now() + kWait;
    while (!events.count(ConnectionEvent::Kind::kConnectionLost) && Clock::now() < end) {
      const bool inside = in_handler.load();
      const auto busy = client.busy_since();
      const auto now = Clock::now();
      if (busy) busiest = std::max(busiest, now - *busy);
      if (!busy && inside && in_handler.load()) seen_waiting_in_handler = true;
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(events.wait(ConnectionEvent::Kind::kConnectionLost));
    EXPECT_EQ(events.all().front().error.message(), "write made no progress, disconnecting");
    EXPECT_TRUE(eventually([&] { return handled.load() == c.count; }));
    EXPECT_LT(busiest, 1s);
    if (c.drops) {
      EXPECT_GT(client.dropped_publications(), 0u);
      EXPECT_LT(client.dropped_publications(), c.count);
      std::lock_guard lock(mu);
      EXPECT_LT(longest, 1s);
    } else {
      EXPECT_EQ(client.dropped_publications(), 0u);
      EXPECT_TRUE(seen_waiting_in_handler);
    }
  }
}

TEST(ClientState, ErrorsOutsideTheConnectedState) {
  FakeBroker broker;
  auto o = fast_options(broker.uri());
  o.session.first_reconnect_pause = 10s;  // stays reconnecting once the broker is gone
  mqtt::Client client(o);
  auto check = [&](const char* sub_error, bool publish_ok) {
    auto s = client.subscribe("a", 0, nullptr);
    auto u = client.unsubscribe({"a"});
    auto p = client.publish("out", 0, false, "x");
    EXPECT_EQ(s.error().message(), sub_error);
    EXPECT_EQ(u.error().message(), sub_error);
    EXPECT_TRUE(s.done() && u.done() && p.done());
    if (publish_ok)
      EXPECT_FALSE(p.error());
    else
      EXPECT_EQ(p.error().message(), "not Connected");
  };
  {
    SCOPED_TRACE("before connect");
    check("not Connected", false);
  }
  ASSERT_FALSE(connect_error(client));
  broker.stop_accepting();
  ASSERT_TRUE(broker.drop_connection());
  ASSERT_TRUE(eventually([&] { return !client.is_connected(); }));
  {
    SCOPED_TRACE("reconnecting");
    check("not currently connected and ResumeSubs not set", true);
  }
  auto t0 = Clock::now();
  client.disconnect(50ms);
  EXPECT_LE(Clock::now() - t0, testsupport::Scaled(1s));
  {
    SCOPED_TRACE("after disconnect");
    check("not Connected", false);
  }
  EXPECT_EQ(broker.count(Type::kPublish), 0u);
  EXPECT_EQ(broker.count(Type::kSubscribe), 0u);
  EXPECT_EQ(broker.count(Type::kDisconnect), 0u);
}

TEST(ClientState, DisconnectSendsOnceAndWaitsForTheRunningHandler) {
  FakeBroker broker;
  mqtt::Client client(fast_options(broker.uri()));
  ASSERT_FALSE(connect_error(client));
  std::atomic<bool> started{false}, finished{false};
  auto t = client.subscribe("slow", 0, [&](mqtt::Client&, const mqtt::Message&) {
    started = true;
    std::this_thread::sleep_for(200ms);
    finished = true;
  });
  t.wait();
  ASSERT_TRUE(broker.publish("slow", ""));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  client.disconnect(50ms);
  EXPECT_TRUE(finished);
  EXPECT_FALSE(client.is_connected());
  client.disconnect(50ms);
  ASSERT_TRUE(broker.wait_for([&] { return !broker.connection_open(0); }, kWait));
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
  EXPECT_TRUE(broker.closed_by_client(0));
}

// A handler that does not return holds the disconnect, but not its network steps: the caller hears
// when the DISCONNECT went out and the connection is closed, and may end the process there.
TEST(ClientState, DisconnectTellsWhenItsNetworkStepsAreDoneBehindAHandlerThatDoesNotReturn) {
  FakeBroker broker;
  mqtt::Client client(fast_options(broker.uri()));
  ASSERT_FALSE(connect_error(client));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  client
      .subscribe("stuck", 0,
                 [&](mqtt::Client&, const mqtt::Message&) {
                   started = true;
                   released.wait();  // as good as never, until the test lets it go
                 })
      .wait();
  ASSERT_TRUE(broker.publish("stuck", ""));
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::promise<void> network_done;
  std::atomic<bool> returned{false};
  std::thread stopper([&] {
    client.disconnect(50ms, [&] { network_done.set_value(); });
    returned = true;
  });
  ASSERT_EQ(network_done.get_future().wait_for(kWait), std::future_status::ready);
  // Written before network_done; the broker's thread may still be reading it.
  EXPECT_TRUE(broker.wait_for_packets(Type::kDisconnect, 1, kWait));
  EXPECT_EQ(broker.count(Type::kDisconnect), 1u);
  EXPECT_TRUE(broker.wait_for([&] { return !broker.connection_open(0); }, kWait));
  EXPECT_FALSE(returned);  // still waiting for the handler
  release.set_value();
  stopper.join();
  EXPECT_TRUE(returned);
}

// Requests from another thread while the session ends under them: each one completes, none hangs.
TEST(ClientState, RequestsFromAnotherThreadDuringADisconnectAllComplete) {
  FakeBroker broker;
  broker.set_default_reply(On::kSubscribe, Reply::withhold());
  mqtt::Client client(fast_options(broker.uri()));
  ASSERT_FALSE(connect_error(client));
  std::vector<mqtt::Token> tokens;
  std::atomic<bool> stop{false};
  std::thread caller([&] {
    for (int i = 0; !stop.load() && i < 100000; ++i) {
      tokens.push_back(client.subscribe("a/" + std::to_string(i % 50), 0, nullptr));
      tokens.push_back(client.unsubscribe({"b"}));
      tokens.push_back(client.publish("c", 1, false, "x"));
    }
  });
  ASSERT_TRUE(broker.wait_for_packets(Type::kSubscribe, 20, kWait));
  client.disconnect(50ms);
  stop = true;
  caller.join();
  for (const auto& t : tokens) ASSERT_TRUE(t.wait_for(kWait));
}

TEST(ClientSubscribe, InvalidFiltersSendNothingAndAttachNothing) {
  FakeBroker broker;
  Recorder rec;
  auto o = fast_options(broker.uri());
  o.default_handler = rec.handler("default");
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  struct Case {
    const char* filter;
    const char* want;
  };
  for (const auto& c : {Case{"", "invalid Topic; empty string"},
                        Case{"a/#/b", "invalid Topic; multi-level wildcard must be last level"}}) {
    SCOPED_TRACE(c.filter);
    auto t = client.subscribe(c.filter, 0, rec.handler("bad"));
    EXPECT_EQ(t.error().message(), c.want);
  }
  EXPECT_EQ(broker.count(Type::kSubscribe), 0u);
  ASSERT_TRUE(broker.publish("a/x/b", "1"));
  ASSERT_TRUE(eventually([&] { return rec.size() == 1; }));
  EXPECT_EQ(rec.seen()[0].handler, "default");
}

// Every string in a packet carries a 16-bit length: a longer one is refused, never cut to another.
// The answers to SUBSCRIBE and UNSUBSCRIBE are awaited for the connect time-out, counted by the io
// thread's timer from the caller's write; the connection stays.
TEST(ClientSubscribe, UnansweredRequestsFailAfterTheConnectTimeout) {
  FakeBroker broker;
  broker.set_default_reply(On::kSubscribe, Reply::withhold());
  broker.set_default_reply(On::kUnsubscribe, Reply::withhold());
  auto o = fast_options(broker.uri());
  o.session.connect_timeout = 300ms;
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  auto sub = client.subscribe("a", 0, nullptr);
  auto unsub = client.unsubscribe({"b"});
  ASSERT_TRUE(sub.wait_for(kWait));
  ASSERT_TRUE(unsub.wait_for(kWait));
  EXPECT_EQ(sub.error().message(), "subscribe was broken by timeout");
  EXPECT_EQ(unsub.error().message(), "unsubscribe was broken by timeout");
  EXPECT_TRUE(client.is_connected());
  EXPECT_EQ(broker.accepted_connections(), 1u);
}

TEST(ClientState, StringsLongerThanAPacketCanCarryAreRefused) {
  FakeBroker broker;
  const std::string huge(65536, 'a');
  {
    auto o = fast_options(broker.uri());
    o.session.client_id = huge;
    mqtt::Client client(o);
    EXPECT_EQ(connect_error(client).message(), "client identifier longer than 65535 bytes");
  }
  {
    auto o = fast_options(broker.uri());
    o.session.username = "user";
    o.session.password = huge;
    mqtt::Client client(o);
    EXPECT_EQ(connect_error(client).message(), "user name or password longer than 65535 bytes");
  }
  EXPECT_EQ(broker.accepted_connections(), 0u);

  mqtt::Client client(fast_options(broker.uri()));
  ASSERT_FALSE(connect_error(client));
  EXPECT_EQ(client.subscribe(huge, 0, nullptr).error().message(), "invalid Topic; longer than 65535 bytes");
  EXPECT_EQ(client.unsubscribe({"a", huge}).error().message(), "invalid Topic; longer than 65535 bytes");
  EXPECT_EQ(client.publish(huge, 0, false, "x").error().message(), "invalid Topic; longer than 65535 bytes");
  EXPECT_FALSE(client.publish(std::string(65535, 'b'), 0, false, "x").error());
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 1, kWait));
  EXPECT_EQ(broker.count(Type::kSubscribe), 0u);
  EXPECT_EQ(broker.count(Type::kUnsubscribe), 0u);
}

TEST(ClientDelivery, EveryMatchingHandlerInAttachmentOrderElseTheDefault) {
  FakeBroker broker;
  Recorder rec;
  auto o = fast_options(broker.uri());
  o.default_handler = rec.handler("default");
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  for (const char* f : {"car/#", "car/steering", "car/+", "$queue/mode"})
    client.subscribe(f, 0, rec.handler(f)).wait();
  // A second attachment replaces the handler and keeps its place.
  client.subscribe("car/#", 0, rec.handler("car/# again")).wait();
  EXPECT_EQ(broker.count(Type::kSubscribe), 5u);

  std::vector<std::pair<std::string, std::string>> pushes = {
      {"car/steering", std::string("\x00\xff\x01", 3)}, {"car", "c"}, {"mode", "m"}, {"other", "o"}};
  for (const auto& [topic, payload] : pushes) ASSERT_TRUE(broker.publish(topic, payload));
  std::vector<Seen> want = {
      {"car/# again", "car/steering", std::string("\x00\xff\x01", 3)},
      {"car/steering", "car/steering", std::string("\x00\xff\x01", 3)},
      {"car/+", "car/steering", std::string("\x00\xff\x01", 3)},
      {"car/# again", "car", "c"},
      {"$queue/mode", "mode", "m"},
      {"default", "other", "o"},
  };
  ASSERT_TRUE(eventually([&] { return rec.size() >= want.size(); }));
  EXPECT_EQ(rec.seen(), want);
}

TEST(ClientDelivery, UnsubscribedFiltersGoToTheDefaultHandlerAtOnce) {
  FakeBroker broker;
  broker.set_default_reply(On::kUnsubscribe, Reply::withhold());  // the broker has not processed it yet
  Recorder rec;
  auto o = fast_options(broker.uri());
  o.default_handler = rec.handler("default");
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  client.subscribe("a", 0, rec.handler("a")).wait();
  auto u = client.unsubscribe({"a"});
  EXPECT_FALSE(u.done());
  ASSERT_TRUE(broker.publish("a", "late"));
  ASSERT_TRUE(eventually([&] { return rec.size() == 1; }));
  EXPECT_EQ(rec.seen()[0], (Seen{"default", "a", "late"}));
}

TEST(ClientDelivery, HandlersRunOnOneThreadWithSignalsBlockedAndMayPublish) {
  FakeBroker broker;
  mqtt::Client client(fast_options(broker.uri()));
  ASSERT_FALSE(connect_error(client));
  std::mutex mu;
  std::vector<std::thread::id> threads;
  std::atomic<bool> signals_blocked{true};
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  client
      .subscribe("in/#", 0,
                 [&](mqtt::Client& c, const mqtt::Message& m) {
                   sigset_t set;
                   pthread_sigmask(SIG_BLOCK, nullptr, &set);
                   if (!sigismember(&set, SIGINT) || !sigismember(&set, SIGTERM)) signals_blocked = false;
                   {
                     std::lock_guard lock(mu);
                     threads.push_back(std::this_thread::get_id());
                   }
                   auto t = c.publish("out", 0, false, m.payload);  // the relay, from the handler
                   EXPECT_TRUE(t.done());
                   EXPECT_FALSE(t.error());
                 })
      .wait();
  const std::string payloads[] = {"", std::string("\x00\x01\x02", 3), big, "last"};
  for (const auto& p : payloads) ASSERT_TRUE(broker.publish("in/x", p));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 4, kWait));
  auto out = broker.packets(Type::kPublish);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].topic, "out");
    EXPECT_EQ(out[i].payload, payloads[i]);  // byte for byte
    EXPECT_EQ(out[i].qos, 0);
    EXPECT_FALSE(out[i].retain);
  }
  EXPECT_TRUE(signals_blocked);
  std::lock_guard lock(mu);
  ASSERT_EQ(threads.size(), 4u);
  for (auto id : threads) EXPECT_EQ(id, threads[0]);
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(ClientDelivery, ASlowHandlerStopsTheReadingOfTheSocket) {
  FakeBroker broker;
  auto o = fast_options(broker.uri());
  o.session.keep_alive = 30s;  // no ping time-out while the handler holds the client
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> delivered{0};
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  client
      .subscribe("flood", 0,
                 [&](mqtt::Client&, const mqtt::Message& m) {
                   if (delivered++ == 0) {
                     std::unique_lock lock(mu);
                     cv.wait(lock, [&] { return release; });
                   }
                   EXPECT_EQ(m.payload.size(), 256u * 1024);
                 })
      .wait();
  // While the first handler call blocks, the broker can write only what the socket buffers hold.
  const std::string payload(256 * 1024, 'x');
  int pushed = 0;
  while (pushed < 400 && broker.publish("flood", payload)) ++pushed;
  EXPECT_LT(pushed, 400) << "the client kept reading while its handler was blocked";
  EXPECT_EQ(delivered.load(), 1);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // Everything that was written arrives, in order, once the handler returns.
  EXPECT_TRUE(eventually([&] { return delivered.load() >= pushed; }));
}

TEST(ClientDelivery, MalformedPacketsEndTheConnectionNotTheClient) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  // What the delivery thread refuses itself, and one control packet the session refuses (the rest of
  // those are in tests/mqtt/session/session_test.cpp).
  const Case cases[] = {
      {"remaining length over four bytes", {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
      {"topic longer than the packet", {0x30, 0x04, 0x00, 0x10, 'a', 'b'}},
      {"PUBLISH at QoS 3", {0x36, 0x05, 0x00, 0x01, 'a', 0x00, 0x01}},
      {"SUBACK without a code", {0x90, 0x02, 0x00, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    Events events;
    auto o = fast_options(broker.uri());
    o.on_connection_event = events.sink();
    mqtt::Client client(o);
    ASSERT_FALSE(connect_error(client));
    ASSERT_TRUE(broker.send_raw(c.bytes));
    ASSERT_TRUE(events.wait(ConnectionEvent::Kind::kReconnected));
    EXPECT_TRUE(broker.closed_by_client(0));
    EXPECT_EQ(events.all()[0].error.message(), "malformed packet received");
  }
}

TEST(ClientDelivery, QosOneAndTwoDeliveriesAreAcknowledged) {
  FakeBroker broker;
  Recorder rec;
  auto o = fast_options(broker.uri());
  o.default_handler = rec.handler("default");
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  ASSERT_TRUE(broker.publish("q1", "one", 1, false, 7));
  ASSERT_TRUE(broker.publish("q2", "two", 2, false, 8));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPuback, 1, kWait));
  ASSERT_TRUE(broker.wait_for_packets(Type::kPubrec, 1, kWait));
  EXPECT_EQ(broker.packets(Type::kPuback)[0].packet_id, 7);
  EXPECT_EQ(broker.packets(Type::kPubrec)[0].packet_id, 8);
  ASSERT_TRUE(broker.send_raw({0x62, 0x02, 0x00, 0x08}));  // PUBREL
  ASSERT_TRUE(broker.wait_for_packets(Type::kPubcomp, 1, kWait));
  EXPECT_EQ(rec.size(), 2u);
  // Our own QoS 1 and 2 publications complete on the broker's acknowledgements.
  for (std::uint8_t qos : {1, 2}) {
    SCOPED_TRACE(int(qos));
    auto t = client.publish("up", qos, true, "q");
    ASSERT_TRUE(t.wait_for(kWait));
    EXPECT_FALSE(t.error());
  }
  EXPECT_EQ(broker.count(Type::kPubrel), 1u);
  auto ups = broker.packets(Type::kPublish);
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_TRUE(ups[0].retain);
  EXPECT_NE(ups[0].packet_id, ups[1].packet_id);
  EXPECT_EQ(broker.accepted_connections(), 1u);
}

// Many packets that arrive in one read: relays of the received bytes may go out together, but every
// one goes out, in order, also when the last packet of the read publishes nothing.
TEST(ClientDelivery, ABurstReadAtOnceIsRelayedCompletelyAndInOrder) {
  struct Case {
    const char* name;
    int count;
    int quiet_every;  // every n-th packet goes to a handler that publishes nothing (0: none)
    int extra_every;  // every n-th relay is followed by a publication of the handler's own bytes
    bool quiet_last;
    int large_at = -1;  // this packet carries 300 KiB: the buffer grows, and is given back behind it
  };
  const Case cases[] = {
      {"relays only", 300, 0, 0, false},
      {"quiet packets between and at the end", 300, 7, 0, true},
      {"own bytes between the relays", 300, 0, 5, false},
      {"everything mixed", 500, 3, 4, true},
      {"a large packet among them", 300, 0, 0, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::FakeBroker broker;
    mqtt::Options o;
    o.transport.broker = broker.uri();
    mqtt::Client client(o);
    auto t = client.connect();
    t.wait();
    ASSERT_FALSE(t.error());
    std::vector<std::string> want;
    int n = 0;
    client
        .subscribe("in", 0,
                   [&](mqtt::Client& cl, const mqtt::Message& m) {
                     cl.publish("out", 0, false, m.payload);
                     ++n;
                     if (c.extra_every && n % c.extra_every == 0) {
                       std::string own = "own " + std::to_string(n);
                       cl.publish("out", 0, false, own);
                     }
                   })
        .wait();
    client.subscribe("quiet", 0, [](mqtt::Client&, const mqtt::Message&) {}).wait();
    mqtt::packet::Bytes burst;
    int relays = 0;
    for (int i = 0; i < c.count; ++i) {
      bool quiet = c.quiet_every && i % c.quiet_every == c.quiet_every - 1;
      std::string payload =
          (quiet ? "q" : "m") + std::to_string(i) + std::string(i == c.large_at ? 300 * 1024 : i % 50, 'x');
      mqtt::packet::encode_publish(mqtt::packet::Publish{quiet ? "quiet" : "in", payload, 0, false, false, 0},
                                   burst);
      if (quiet) continue;
      want.push_back(payload);
      ++relays;
      if (c.extra_every && relays % c.extra_every == 0) want.push_back("own " + std::to_string(relays));
    }
    if (c.quiet_last)
      mqtt::packet::encode_publish(mqtt::packet::Publish{"quiet", "end", 0, false, false, 0}, burst);
    ASSERT_TRUE(broker.send_raw(burst));
    ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, want.size(), 10s));
    auto out = broker.packets(Type::kPublish);
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(out[i].topic, "out") << i;
      ASSERT_EQ(out[i].payload, want[i]) << i;
    }
  }
}

// A relay waiting to go out in one write with those of the packets read with it is not held back by
// a later handler of that read that does not return.
TEST(ClientDelivery, ARelayIsNotHeldBackByALaterHandlerThatHangs) {
  FakeBroker broker;
  auto o = fast_options(broker.uri());
  o.session.keep_alive = 30s;  // no ping time-out while the handler holds the client
  mqtt::Client client(o);
  ASSERT_FALSE(connect_error(client));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  client
      .subscribe("in", 0,
                 [&](mqtt::Client& cl, const mqtt::Message& m) {
                   if (m.payload == "hang") released.wait();
                   cl.publish("out", 0, false, m.payload);
                 })
      .wait();
  mqtt::packet::Bytes burst;  // both in one segment, so both in one read
  for (const char* payload : {"before", "hang"})
    mqtt::packet::encode_publish(mqtt::packet::Publish{"in", payload, 0, false, false, 0}, burst);
  ASSERT_TRUE(broker.send_raw(burst));
  EXPECT_TRUE(broker.wait_for_packets(Type::kPublish, 1, kWait));
  release.set_value();
  ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, 2, kWait));
  auto out = broker.packets(Type::kPublish);
  EXPECT_EQ(out[0].payload, "before");
  EXPECT_EQ(out[1].payload, "hang");
}

// A stream of packets, each in its own write, as fast as the broker sends them: the client may let
// several gather before a read, and every relay still goes out, in order, also when the last packet
// of a read publishes nothing; a packet that comes alone after the stream is relayed too.
TEST(ClientDelivery, AStreamOfSeparatePacketsIsRelayedCompletelyAndInOrder) {
  struct Case {
    const char* name;
    int quiet_every;  // every n-th packet goes to a handler that publishes nothing (0: none)
    int qos1_every;   // every n-th packet comes at QoS 1 and is acknowledged (0: none)
  };
  const Case cases[] = {
      {"relays only", 0, 0},
      {"quiet packets between the relays", 5, 0},
      {"acknowledged packets between the relays", 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBroker broker;
    auto o = fast_options(broker.uri());
    o.session.keep_alive = 30s;
    mqtt::Client client(o);
    ASSERT_FALSE(connect_error(client));
    client
        .subscribe("in", 1,
                   [](mqtt::Client& cl, const mqtt::Message& m) { cl.publish("out", 0, false, m.payload); })
        .wait();
    client.subscribe("quiet", 0, [](mqtt::Client&, const mqtt::Message&) {}).wait();
    std::vector<std::string> want;
    int acked = 0;
    for (int i = 0; i < 3000; ++i) {
      const bool quiet = c.quiet_every && i % c.quiet_every == 0;
      const bool qos1 = !quiet && c.qos1_every && i % c.qos1_every == 0;
      const std::string payload = "m" + std::to_string(i);
      ASSERT_TRUE(broker.publish(quiet ? "quiet" : "in", payload, qos1 ? 1 : 0, false,
                                 qos1 ? static_cast<std::uint16_t>(1 + i % 60000) : 0));
      if (!quiet) want.push_back(payload);
      acked += qos1;
    }
    ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, want.size(), kWait));
    std::this_thread::sleep_for(5ms);  // longer than any wait for more
    ASSERT_TRUE(broker.publish("in", "late"));
    want.push_back("late");
    ASSERT_TRUE(broker.wait_for_packets(Type::kPublish, want.size(), kWait));
    auto out = broker.packets(Type::kPublish);
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(out[i].payload, want[i]) << i;
    EXPECT_TRUE(broker.wait_for_packets(Type::kPuback, acked, kWait));
    EXPECT_EQ(broker.accepted_connections(), 1u);
  }
}

}  // namespace
