// Loopback round trips through a private mosquitto, our client next to a plain libmosquitto client doing
// the same in the same run:
//   RoundTrip: publish on a topic the same client subscribes to, wait for the delivery (one in flight);
//   Relay:     a load client publishes "in", a relay client republishes each message from its handler on
//              "out", the load client waits for it: the service's own path, two broker hops.
// Counters: p50/p90/p99 latency in microseconds, messages per second, and for our client the heap
// allocations per message (operator new, counted in every thread of this process).
#include <benchmark/benchmark.h>
#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/alloc_counter.hpp"
#include "mqtt/client/client.hpp"
#include "tests/support/mosquitto.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

testsupport::Mosquitto& broker() {
  static testsupport::Mosquitto b;
  return b;
}

// A delivery counter that the benchmark thread spins on: both clients are waited for the same way.
struct Arrivals {
  std::atomic<long> n{0};
  bool wait_past(long seen, Clock::time_point deadline) const {
    while (n.load(std::memory_order_acquire) <= seen) {
      if (Clock::now() > deadline) return false;
    }
    return true;
  }
};

// What a benchmark needs from a client library.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool subscribe_count(const std::string& topic, Arrivals* arrivals) = 0;
  virtual bool subscribe_relay(const std::string& topic, const std::string& out) = 0;
  virtual void publish(const std::string& topic, const std::string& payload) = 0;
};

class OurPeer final : public Peer {
 public:
  explicit OurPeer(const std::string& id) : client_(options(id)) {
    auto t = client_.connect();
    t.wait();
    ok_ = !t.error();
  }
  bool ok() const { return ok_; }
  bool subscribe_count(const std::string& topic, Arrivals* a) override {
    auto t = client_.subscribe(
        topic, 0, [a](mqtt::Client&, const mqtt::Message&) { a->n.fetch_add(1, std::memory_order_release); });
    t.wait();
    return !t.error();
  }
  bool subscribe_relay(const std::string& topic, const std::string& out) override {
    auto t = client_.subscribe(
        topic, 0, [out](mqtt::Client& c, const mqtt::Message& m) { c.publish(out, 0, false, m.payload); });
    t.wait();
    return !t.error();
  }
  void publish(const std::string& topic, const std::string& payload) override {
    client_.publish(topic, 0, false, payload);
  }

 private:
  static mqtt::Options options(const std::string& id) {
    mqtt::Options o;
    o.transport.broker = broker().uri();
    o.session.client_id = id;
    return o;
  }
  mqtt::Client client_;
  bool ok_ = false;
};

class MosqPeer final : public Peer {
 public:
  explicit MosqPeer(const std::string& id) {
    mosq_ = mosquitto_new(id.c_str(), true, this);
    if (!mosq_) return;
    mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_message_callback_set(mosq_, &MosqPeer::on_message);
    mosquitto_subscribe_callback_set(mosq_, &MosqPeer::on_subscribe);
    if (mosquitto_connect(mosq_, "127.0.0.1", broker().port(), 30) != MOSQ_ERR_SUCCESS) return;
    ok_ = mosquitto_loop_start(mosq_) == MOSQ_ERR_SUCCESS;
  }
  ~MosqPeer() override {
    if (!mosq_) return;
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
  }
  bool ok() const { return ok_; }
  bool subscribe_count(const std::string& topic, Arrivals* a) override {
    arrivals_ = a;
    return subscribe(topic);
  }
  bool subscribe_relay(const std::string& topic, const std::string& out) override {
    relay_to_ = out;
    return subscribe(topic);
  }
  void publish(const std::string& topic, const std::string& payload) override {
    mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0,
                      false);
  }

 private:
  bool subscribe(const std::string& topic) {
    long before = subacks_.load();
    if (mosquitto_subscribe(mosq_, nullptr, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
    auto deadline = Clock::now() + 5s;
    while (subacks_.load() == before)
      if (Clock::now() > deadline) return false;
    return true;
  }
  static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    static_cast<MosqPeer*>(self)->subacks_.fetch_add(1);
  }
  static void on_message(mosquitto* m, void* self, const mosquitto_message* msg) {
    auto* p = static_cast<MosqPeer*>(self);
    if (!p->relay_to_.empty()) {
      mosquitto_publish(m, nullptr, p->relay_to_.c_str(), msg->payloadlen, msg->payload, 0, false);
    } else if (p->arrivals_) {
      p->arrivals_->n.fetch_add(1, std::memory_order_release);
    }
  }
  mosquitto* mosq_ = nullptr;
  bool ok_ = false;
  Arrivals* arrivals_ = nullptr;
  std::string relay_to_;
  std::atomic<long> subacks_{0};
};

template <class P>
std::unique_ptr<P> make_peer(const std::string& id) {
  auto p = std::make_unique<P>(id);
  if (!p->ok()) return nullptr;
  return p;
}

// Publishes one message at a time on `topic` through `sender` and waits for it at `arrivals`.
void measure(benchmark::State& state, Peer& sender, const std::string& topic, Arrivals& arrivals,
             bool count_allocations) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 's');
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  // Warm-up: buffers grown, caches of the allocators filled.
  for (int i = 0; i < 200; ++i) {
    long seen = arrivals.n.load();
    sender.publish(topic, payload);
    if (!arrivals.wait_past(seen, Clock::now() + 5s)) return state.SkipWithError("no delivery in warm-up");
  }
  long allocations_before = benchsupport::allocations();
  auto start = Clock::now();
  for (auto _ : state) {
    long seen = arrivals.n.load(std::memory_order_acquire);
    auto t0 = Clock::now();
    sender.publish(topic, payload);
    if (!arrivals.wait_past(seen, t0 + 5s)) return state.SkipWithError("message lost");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  long allocations = benchsupport::allocations() - allocations_before;
  std::sort(latencies.begin(), latencies.end());
  auto pct = [&](double p) { return latencies[static_cast<std::size_t>(p * (latencies.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p90_us"] = pct(0.90);
  state.counters["p99_us"] = pct(0.99);
  state.counters["msg_per_s"] = static_cast<double>(latencies.size()) / seconds;
  if (count_allocations)
    state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(latencies.size());
}

template <class P>
void BM_RoundTrip(benchmark::State& state) {
  if (!broker().ok()) return state.SkipWithError("mosquitto did not start");
  auto peer = make_peer<P>("rt");
  if (!peer) return state.SkipWithError("connect failed");
  Arrivals arrivals;
  if (!peer->subscribe_count("bench/rt", &arrivals)) return state.SkipWithError("subscribe failed");
  measure(state, *peer, "bench/rt", arrivals, std::is_same_v<P, OurPeer>);
}

template <class P>
void BM_Relay(benchmark::State& state) {
  if (!broker().ok()) return state.SkipWithError("mosquitto did not start");
  // The load side is libmosquitto in both runs, so only the relay differs.
  auto load = make_peer<MosqPeer>("load");
  auto relay = make_peer<P>("relay");
  if (!load || !relay) return state.SkipWithError("connect failed");
  Arrivals arrivals;
  if (!load->subscribe_count("bench/out", &arrivals) || !relay->subscribe_relay("bench/in", "bench/out"))
    return state.SkipWithError("subscribe failed");
  measure(state, *load, "bench/in", arrivals, std::is_same_v<P, OurPeer>);
}

BENCHMARK_TEMPLATE(BM_RoundTrip, OurPeer)->Arg(64)->Arg(4096)->Iterations(20000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_RoundTrip, MosqPeer)->Arg(64)->Arg(4096)->Iterations(20000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Relay, OurPeer)->Arg(64)->Iterations(20000)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Relay, MosqPeer)->Arg(64)->Iterations(20000)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mosquitto_lib_init();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  mosquitto_lib_cleanup();
  return 0;
}
