// Faults injected into a running service behind a real mosquitto: the broker killed and restarted while
// steering flows, the broker frozen and resumed, and a consumer of the output topic that stops reading.
// The first two run the service's pieces in-process with short keep-alive and reconnect timings (the
// service's own would take minutes); the last runs the rc-steering binary.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/connect.hpp"
#include "part/steering_part.hpp"
#include "tests/e2e/harness.hpp"
#include "tests/support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using e2e::Input;
using Kind = mqtt::ConnectionEvent::Kind;

constexpr long kMaxGrowthKiB = 20 * 1024;

// Counts the client's connection events; waited on from the test thread.
class Events {
 public:
  void Record(const mqtt::ConnectionEvent& e) {
    std::lock_guard lock(mu_);
    (e.kind == Kind::kConnectionLost ? lost_ : e.kind == Kind::kReconnected ? reconnected_ : resub_failed_)++;
    cv_.notify_all();
  }
  int lost() const { return Get(lost_); }
  int reconnected() const { return Get(reconnected_); }
  int resubscribe_failures() const { return Get(resub_failed_); }
  bool WaitLost(int n, std::chrono::milliseconds timeout) { return Wait(lost_, n, timeout); }
  bool WaitReconnected(int n, std::chrono::milliseconds timeout) { return Wait(reconnected_, n, timeout); }

 private:
  int Get(const int& v) const {
    std::lock_guard lock(mu_);
    return v;
  }
  bool Wait(const int& v, int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return v >= n; });
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int lost_ = 0, reconnected_ = 0, resub_failed_ = 0;
};

// The service as the command builds it (Connect, NewPart, Start on its own thread), with timings short
// enough for a test: keep-alive and ping time-out of 1 s, reconnection after 100 ms, then at most 500 ms.
class InProcessService {
 public:
  InProcessService(const std::string& uri, const e2e::Topics& topics, Events& events) {
    mqtt::Options fast = cli::SessionSettings();
    fast.session.keep_alive = 1s;
    fast.session.ping_timeout = 1s;
    fast.session.connect_timeout = 5s;
    fast.session.first_reconnect_pause = 100ms;
    fast.session.max_reconnect_interval = 500ms;
    fast.on_connection_event = [&events](const mqtt::ConnectionEvent& e) { events.Record(e); };
    cli::Connection conn = cli::ConnectWithOptions(fast, uri, "", "", "velmora-steering");
    if (conn.error) {
      error_ = conn.error.message();
      return;
    }
    client_ = std::move(conn.client);
    arbiter_ = part::NewPart(*client_, topics.steering, topics.drive_mode, topics.rc, topics.tf);
    started_ = std::async(std::launch::async, [this] { return arbiter_->Start(); });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!arbiter_->hasReleaseSignal() && std::chrono::steady_clock::now() < deadline) {
      if (started_.wait_for(5ms) == std::future_status::ready) {
        error_ = "Start returned: " + started_.get().message();
        arbiter_.reset();
        return;
      }
    }
    if (!arbiter_->hasReleaseSignal()) error_ = "the subscriptions were not all made within 20 s";
  }
  ~InProcessService() {
    if (!arbiter_) return;
    arbiter_->Stop();
    if (started_.wait_for(20s) == std::future_status::ready) {
      EXPECT_FALSE(started_.get()) << "Start failed after Stop";
    } else {
      ADD_FAILURE() << "Start did not return within 20 s of Stop";
    }
  }
  const std::string& error() const { return error_; }
  bool running() const { return started_.valid() && started_.wait_for(0s) != std::future_status::ready; }

 private:
  std::string error_;
  std::unique_ptr<mqtt::Client> client_;
  std::unique_ptr<part::SteeringPart> arbiter_;
  std::future<rc::Error> started_;
};

class BrokerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto program";
    ASSERT_TRUE(rig_.broker.ok()) << rig_.broker.error();
    service_ = std::make_unique<InProcessService>(rig_.broker.uri(), rig_.topics, events_);
    ASSERT_EQ(service_->error(), "");
    ASSERT_TRUE(rig_.ConnectPeers());
    ASSERT_TRUE(e2e::WaitServiceReady(rig_.publisher, rig_.output, rig_.topics, 30s));
  }
  void TearDown() override { service_.reset(); }

  // Publishes "<stem>:0" ... on the radio-command topic and waits until all of them were forwarded.
  ::testing::AssertionResult PumpAndDrain(const std::string& stem, int n) {
    rig_.output.clear();
    for (int i = 0; i < n; ++i) {
      if (rc::Error e = rig_.publisher.Publish(rig_.topics.rc, stem + ":" + std::to_string(i))) {
        return ::testing::AssertionFailure() << e.message();
      }
    }
    if (!rig_.output.WaitForCount(n, 60s)) {
      return ::testing::AssertionFailure() << rig_.output.count() << " of " << n << " forwarded";
    }
    return ::testing::AssertionSuccess();
  }

  // Whether a radio-command payload from `stem` numbered at least `from` has been forwarded.
  static bool ForwardedFrom(const std::vector<e2e::Received>& got, const std::string& stem, int from) {
    for (const auto& r : got) {
      if (r.payload.rfind(stem + ":", 0) == 0 && std::stoi(r.payload.substr(stem.size() + 1)) >= from)
        return true;
    }
    return false;
  }

  Events events_;
  e2e::Rig rig_;  // the broker and the peers; the service is in-process here
  std::unique_ptr<InProcessService> service_;
};

TEST_F(BrokerFaults, KilledAndRestartedWhileSteeringFlows) {
  ASSERT_TRUE(PumpAndDrain("warm-up", 5000));
  const long rss_before = e2e::RssKiB().value_or(0);

  // Steering keeps coming, about 1 kHz, while the broker dies and comes back three times.
  std::atomic<int> sent{0};
  std::atomic<bool> flowing{true};
  std::thread flow([&] {
    while (flowing) {
      (void)rig_.publisher.Publish(rig_.topics.rc,
                                   "flow:" + std::to_string(sent.load()));  // fails while down
      ++sent;
      std::this_thread::sleep_for(1ms);
    }
  });
  for (int cycle = 1; cycle <= 3; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    const std::uint64_t out_connections = rig_.output.connections();
    ASSERT_TRUE(rig_.broker.kill());
    ASSERT_TRUE(events_.WaitLost(cycle, 20s)) << "the loss was not noticed";
    ASSERT_TRUE(rig_.broker.restart()) << rig_.broker.error();
    ASSERT_TRUE(events_.WaitReconnected(cycle, 30s)) << "the service did not reconnect";
    ASSERT_TRUE(rig_.output.WaitForReconnect(out_connections, 30s));
    // Forwarding resumes: something sent after the restart comes through.
    const int from = sent.load();
    EXPECT_TRUE(rig_.output.WaitUntil([&](const auto& got) { return ForwardedFrom(got, "flow", from); }, 30s))
        << "nothing forwarded after restart " << cycle;
  }
  flowing = false;
  flow.join();
  EXPECT_EQ(events_.resubscribe_failures(), 0);

  // All three subscriptions were made again, the drive mode's included.
  ASSERT_TRUE(e2e::WaitServiceReady(rig_.publisher, rig_.output, rig_.topics, 30s));
  ASSERT_TRUE(PumpAndDrain("after", 20000));
  const long rss_after = e2e::RssKiB().value_or(0);
  RecordProperty("rss_before_kib", std::to_string(rss_before));
  RecordProperty("rss_after_kib", std::to_string(rss_after));
  if (e2e::kRssBoundsHold) {
    EXPECT_LT(rss_after - rss_before, kMaxGrowthKiB) << "RSS " << rss_before << " -> " << rss_after << " KiB";
  }
  EXPECT_TRUE(service_->running());
}

TEST_F(BrokerFaults, FrozenBrokerIsGivenUpAndRejoinedAfterItResumes) {
  // The peers keep alive for a minute, so only the service, at 1 s, notices the freeze.
  const auto paused = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig_.broker.pause());
  EXPECT_TRUE(events_.WaitLost(1, 30s)) << "the keep-alive did not give up on a frozen broker";
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig_.broker.resume());
  const auto resumed = std::chrono::steady_clock::now();
  ASSERT_TRUE(events_.WaitReconnected(1, 30s)) << "no reconnection after the broker resumed";
  const auto ms = [](auto d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  };
  RecordProperty("given_up_after_ms", ms(lost - paused));
  RecordProperty("reconnected_after_resume_ms", ms(std::chrono::steady_clock::now() - resumed));
  EXPECT_TRUE(e2e::WaitServiceReady(rig_.publisher, rig_.output, rig_.topics, 30s));
  EXPECT_EQ(events_.resubscribe_failures(), 0);
  EXPECT_TRUE(service_->running());
}

// The rc-steering binary with a consumer of its output that stops reading while the inputs flood.
TEST(SlowConsumer, ServiceStaysBoundedAndTheConsumerRecovers) {
  if (!testsupport::Mosquitto::find_binary()) GTEST_SKIP() << "no mosquitto program";
  e2e::Rig rig;
  ASSERT_TRUE(rig.ConnectPeers());
  e2e::RawSubscriber slow;
  ASSERT_FALSE(slow.Connect(rig.broker.port(), rig.topics.steering, 20s));
  ASSERT_TRUE(rig.StartService());
  // The slow consumer saw the probes too; take them off its socket.
  slow.ReadUntil([](std::string_view p) { return p.rfind("probe:end", 0) == 0; }, 20s);
  const long rss_before = e2e::RssKiB(rig.service->pid()).value_or(0);

  // It stops reading: 20000 messages of 512 bytes, far beyond its socket buffers.
  constexpr int kFlood = 20000;
  for (int i = 0; i < kFlood; ++i) {
    std::string payload = "flood:" + std::to_string(i) + ":";
    payload.resize(512, 'x');
    ASSERT_FALSE(rig.publisher.Publish(rig.topics.rc, payload));
  }
  // The other consumer gets every one: the stuck one holds nobody up.
  EXPECT_TRUE(rig.output.WaitForCount(kFlood, 120s)) << rig.output.count() << " of " << kFlood;
  const long rss_after = e2e::RssKiB(rig.service->pid()).value_or(0);
  RecordProperty("service_rss_before_kib", std::to_string(rss_before));
  RecordProperty("service_rss_after_kib", std::to_string(rss_after));
  if (e2e::kRssBoundsHold) {
    EXPECT_LT(rss_after - rss_before, kMaxGrowthKiB) << "RSS " << rss_before << " -> " << rss_after << " KiB";
  }

  // It reads again: it gets what the broker kept for it, and then new messages again.
  std::size_t backlog = 0;
  bool recovered = false;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  for (int n = 0; !recovered && std::chrono::steady_clock::now() < deadline; ++n) {
    const std::string marker = "after-the-flood:" + std::to_string(n);
    ASSERT_FALSE(rig.publisher.Publish(rig.topics.rc, marker));
    const auto got = slow.ReadUntil([&](std::string_view p) { return p == marker; }, 1s);
    recovered = !got.empty() && got.back() == marker;
    backlog += got.size();
  }
  EXPECT_TRUE(recovered) << "the consumer got nothing new after it read again (" << backlog << " read)";
  RecordProperty("slow_consumer_read", std::to_string(backlog));
  EXPECT_TRUE(rig.service->Stop(20s)) << rig.service->process().Stderr();
}

}  // namespace
