// tests/support/peer.hpp: a libmosquitto client for tests and benchmarks that need an MQTT peer
// independent of our own client: it publishes inputs and records what arrives, with the arrival time of
// each message. It has its own network thread, reconnects every second to the address it was given
// and subscribes its filters again after each connection (clean sessions), so it outlives broker
// restarts and node failures. No GoogleTest.
// Thread-safety: Connect and MoveTo from one thread at a time; every other member from any thread.
//
//   testsupport::Peer output("output");
//   if (rc::Error e = output.Connect("127.0.0.1", broker.port())) ...
//   if (rc::Error e = output.Subscribe("car/steering")) ...
//   output.WaitForCount(10, 5s);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

struct mosquitto;
struct mosquitto_message;

namespace testsupport {

// One message as it arrived.
struct Received {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point at;
};

class Peer {
 public:
  explicit Peer(std::string client_id);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The user name and password of every CONNECT from now on (none by default). Before Connect.
  rc::Error SetCredentials(const std::string& username, const std::string& password);
  // Connects to `host`:`port` and waits at most `timeout` for the broker's CONNACK.
  rc::Error Connect(const std::string& host, std::uint16_t port, int keep_alive_seconds = 60,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Disconnects and connects to another address, and waits until its filters are subscribed again.
  // For a test that moves its peers off a broker node before it stops that node.
  rc::Error MoveTo(const std::string& host, std::uint16_t port,
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Subscribes `filter` at QoS 0, now and after every reconnection; waits at most `timeout` for the
  // SUBACK.
  rc::Error Subscribe(const std::string& filter,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Queues one QoS 0 publication; the network thread writes it, in call order. Fails when refused
  // (not connected, say).
  rc::Error Publish(const std::string& topic, std::string_view payload);

  bool connected() const;
  std::uint64_t connections() const;  // CONNACKs so far
  std::uint16_t port() const;         // the port it connected to last

  std::size_t count() const;
  std::vector<Received> received() const;
  void clear();
  // Waits until `pred` holds for what was received so far; true when it did before `timeout`.
  bool WaitUntil(const std::function<bool(const std::vector<Received>&)>& pred,
                 std::chrono::milliseconds timeout) const;
  // Waits until some message's payload satisfies `pred` (each payload is looked at once).
  bool WaitFor(const std::function<bool(std::string_view payload)>& pred,
               std::chrono::milliseconds timeout) const;
  bool WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the CONNACK of a connection after the one current at the call.
  bool WaitForReconnect(std::uint64_t connections_before, std::chrono::milliseconds timeout) const;

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnDisconnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int, const int*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);

  mosquitto* mosq_ = nullptr;
  bool loop_started_ = false;  // the network thread runs
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> filters_;
  std::vector<int> acked_mids_;
  std::vector<int> resubscriptions_;  // packet ids of the subscriptions made on (re)connection
  int resubscribed_ = 0;              // of those, acknowledged since the last connection
  std::vector<Received> received_;
  bool connected_ = false;
  std::uint64_t connections_ = 0;
  std::uint16_t port_ = 0;
};

}  // namespace testsupport
