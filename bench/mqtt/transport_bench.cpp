// Our client through a private mosquitto over each transport (tcp, TLS, websocket, websocket over TLS,
// unix socket), with certificates made at start-up:
//   RoundTrip: publish on a topic the same client subscribes to, wait for the delivery (one in flight);
//              counters p50/p99 in microseconds. The extra cost of a transport per message.
//   Connect:   a new client, connect until CONNACK, disconnect: the cost of the TLS and websocket
//              handshakes, paid once per connection and per reconnection.
//
// Reading the Connect figures against an idle mosquitto 2.0:
//   ws, wss: about 200 and 300 ms, nearly all of it the broker's. Its websocket sockets (listener and
//            connections before the HTTP upgrade) are served only once per pass of its main loop, which
//            sleeps up to 100 ms when no MQTT socket is ready. The accept, the upgrade request and, for
//            wss, the client's TLS Finished each wait out one such sleep (strace of the broker shows
//            epoll_wait(..., 100) = 0 before each). A broker with other traffic wakes sooner: with a
//            publish every 2 ms on its tcp listener, ws takes about 3.5 ms.
//   tls:     CPU on both sides, no wait. Both sides take the key exchange group from the system's
//            OpenSSL configuration; where that puts P-384 first (slow in OpenSSL 3.0) a connect costs
//            about 13 ms, with OpenSSL's own defaults (X25519) about 3 ms.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/client/client.hpp"
#include "tests/support/mosquitto.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/test_certs.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

enum class Transport { kTcp, kTls, kWs, kWss, kUnix };

// One broker with a listener per transport, made on first use and kept for the whole run.
struct Setup {
  std::filesystem::path dir;
  testsupport::Pki pki;
  std::uint16_t tls = 0, ws = 0, wss = 0;
  std::unique_ptr<testsupport::Mosquitto> broker;

  Setup() {
    char pattern[] = "/tmp/rc-transport-bench-XXXXXX";
    dir = mkdtemp(pattern);
    pki = testsupport::make_pki(dir);
    // The client trusts what the process environment names, like any program on the machine.
    setenv("SSL_CERT_FILE", pki.ca.c_str(), 1);
    setenv("SSL_CERT_DIR", pki.empty_dir.c_str(), 1);
    tls = testsupport::FreePort(), ws = testsupport::FreePort(), wss = testsupport::FreePort();
    const std::string files =
        "certfile " + pki.server_cert.string() + "\nkeyfile " + pki.server_key.string() + "\n";
    testsupport::MosquittoOptions options;
    // Without TCP_NODELAY on the broker's side, the TLS handshake waits on delayed ACKs (about 40 ms).
    options.extra_config = "set_tcp_nodelay true\nlistener " + std::to_string(tls) + " 127.0.0.1\n" + files +
                           "listener " + std::to_string(ws) + " 127.0.0.1\nprotocol websockets\nlistener " +
                           std::to_string(wss) + " 127.0.0.1\nprotocol websockets\n" + files +
                           "listener 0 {dir}/mqtt.sock\n";
    options.ready_ports = {tls, ws, wss};
    options.ready_unix_sockets = {"{dir}/mqtt.sock"};
    broker = std::make_unique<testsupport::Mosquitto>(options);
  }
  ~Setup() {
    broker.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  std::string uri(Transport t) const {
    switch (t) {
      case Transport::kTcp:
        return broker->uri();
      case Transport::kTls:
        return "ssl://localhost:" + std::to_string(tls);
      case Transport::kWs:
        return "ws://localhost:" + std::to_string(ws) + "/mqtt";
      case Transport::kWss:
        return "wss://localhost:" + std::to_string(wss) + "/mqtt";
      case Transport::kUnix:
        return "unix://" + broker->dir() + "/mqtt.sock";
    }
    return "";
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

mqtt::Options client_options(Transport t, const std::string& id) {
  mqtt::Options o;
  o.transport.broker = setup().uri(t);
  o.session.client_id = id;
  o.session.connect_timeout = 10s;
  return o;
}

void BM_RoundTrip(benchmark::State& state, Transport t) {
  if (!setup().broker->ok()) return state.SkipWithError("mosquitto did not start");
  mqtt::Client client(client_options(t, "bench-roundtrip"));
  auto connected = client.connect();
  connected.wait();
  if (connected.error()) return state.SkipWithError(connected.error().message().c_str());
  std::atomic<long> arrivals{0};
  auto subscribed = client.subscribe("bench/transport", 0, [&](mqtt::Client&, const mqtt::Message&) {
    arrivals.fetch_add(1, std::memory_order_release);
  });
  subscribed.wait();
  // About the size of a serialised steering record.
  const std::string payload(48, 's');
  std::vector<double> latencies;
  latencies.reserve(1 << 16);
  long seen = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    client.publish("bench/transport", 0, false, payload);
    const auto deadline = start + 5s;
    while (arrivals.load(std::memory_order_acquire) <= seen) {
      if (Clock::now() > deadline) {
        client.disconnect(0ms);
        return state.SkipWithError("a delivery did not come back within 5 s");
      }
    }
    ++seen;
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  client.disconnect(50ms);
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    state.counters["p50_us"] = latencies[latencies.size() / 2];
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100];
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(seen), benchmark::Counter::kIsRate);
}

void BM_Connect(benchmark::State& state, Transport t) {
  if (!setup().broker->ok()) return state.SkipWithError("mosquitto did not start");
  long n = 0;
  for (auto _ : state) {
    mqtt::Client client(client_options(t, "bench-connect-" + std::to_string(n++)));
    auto connected = client.connect();
    connected.wait();
    if (connected.error()) return state.SkipWithError(connected.error().message().c_str());
    client.disconnect(0ms);
  }
}

BENCHMARK_CAPTURE(BM_RoundTrip, tcp, Transport::kTcp)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, tls, Transport::kTls)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, ws, Transport::kWs)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, wss, Transport::kWss)->UseRealTime();
BENCHMARK_CAPTURE(BM_RoundTrip, unix, Transport::kUnix)->UseRealTime();
BENCHMARK_CAPTURE(BM_Connect, tcp, Transport::kTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connect, tls, Transport::kTls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connect, ws, Transport::kWs)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connect, wss, Transport::kWss)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Connect, unix, Transport::kUnix)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
