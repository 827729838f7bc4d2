// tests/cluster/flow.hpp: steering that flows through the service while a fault is injected, and what
// the output made of it. A Peer is a libmosquitto client (independent of our MQTT client) that records
// the arrival time of each message; a Flow publishes numbered radio-command and autopilot payloads at a
// fixed rate; Analyse says, from the send and arrival times, how long forwarding stopped around each
// fault and what was lost, duplicated, reordered or misrouted (the service runs in USER, so every
// autopilot payload that comes out is misrouted).
// Thread-safety: Peer's members are safe from any thread; a Flow is driven by one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct mosquitto;
struct mosquitto_message;

namespace cluster {

using Clock = std::chrono::steady_clock;

struct Arrival {
  std::string topic;
  std::string payload;
  Clock::time_point at;
};

// A libmosquitto client with its own network thread. It reconnects every second, to the same address,
// and subscribes its filters again after each connection (clean sessions).
class Peer {
 public:
  explicit Peer(std::string client_id);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Connects to `host`:`port` and waits at most `timeout` for the CONNACK; empty on success, else why.
  std::string Connect(const std::string& host, std::uint16_t port, int keep_alive_seconds = 60,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Disconnects and connects to another address (its filters subscribed again, acknowledged); empty on
  // success. For a test that moves its peers off a node before it stops that node.
  std::string MoveTo(const std::string& host, std::uint16_t port,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Subscribes `filter` at QoS 0, now and after every reconnection; waits at most `timeout` for the SUBACK.
  std::string Subscribe(const std::string& filter,
                        std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Queues one QoS 0 publication for the network thread; false when it was refused (not connected).
  bool Publish(const std::string& topic, std::string_view payload);

  std::size_t count() const;
  std::vector<Arrival> arrivals() const;
  void clear();
  // Waits until some message's payload satisfies `pred`; true when one did before `timeout`.
  bool WaitFor(const std::function<bool(std::string_view payload)>& pred,
               std::chrono::milliseconds timeout) const;
  std::uint64_t connections() const;
  // The MQTT port it connected to last.
  std::uint16_t port() const;

 private:
  static void OnConnect(mosquitto*, void* self, int rc);
  static void OnSubscribe(mosquitto*, void* self, int mid, int, const int*);
  static void OnMessage(mosquitto*, void* self, const mosquitto_message* m);

  mosquitto* mosq_ = nullptr;
  bool loop_started_ = false;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> filters_;
  std::vector<int> acked_mids_;
  std::vector<int> resubscriptions_;  // packet ids of the subscriptions made on (re)connection
  int resubscribed_ = 0;              // of those, acknowledged since the last connection
  std::vector<Arrival> arrivals_;
  bool connected_ = false;
  std::uint64_t connections_ = 0;
  std::uint16_t port_ = 0;
};

// The topics of one service instance.
struct Topics {
  std::string steering, drive_mode, rc, tf;
  static Topics Under(const std::string& prefix) {
    return {prefix + "/steering", prefix + "/drive-mode", prefix + "/rc/steering", prefix + "/tf/steering"};
  }
};

// Publishes "rc:<n>" and "tf:<n>" (n = 0, 1, ...) on the two steering topics, `hz` of each a second,
// on its own thread, and records when each radio-command payload was handed to the publisher.
class Flow {
 public:
  Flow(Peer& publisher, Topics topics, double hz);
  ~Flow();
  void Start();
  void Stop();
  // Send time of each radio-command payload, by number; nullopt for one the publisher refused.
  std::vector<std::optional<Clock::time_point>> sent() const;

 private:
  Peer& publisher_;
  Topics topics_;
  std::chrono::nanoseconds period_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::optional<Clock::time_point>> sent_;
};

// Sends probes on the radio-command topic until one comes out on `output`: the service has subscribed.
// The probes are removed from `output` afterwards.
bool WaitForwarding(Peer& publisher, Peer& output, const Topics& topics, std::chrono::milliseconds timeout);
// Sends "end:<k>" markers until one comes out: every payload sent before has arrived or is lost.
bool Drain(Peer& publisher, Peer& output, const Topics& topics, std::chrono::milliseconds timeout);

// A fault: when it was injected, and until when its effect is looked for.
struct Fault {
  std::string name;
  Clock::time_point at;
  Clock::time_point until;
};

struct FaultEffect {
  std::string name;
  double resume_ms = -1;  // from the fault to the first arrival after the longest pause; -1: none after it
  double gap_ms = 0;      // the longest pause between two arrivals around the fault
  int lost = 0;           // payloads sent between shortly before the fault and the resumption, not arrived
};

struct Outcome {
  int sent = 0, received = 0, lost = 0, duplicated = 0, reordered = 0, misrouted = 0;
  int lost_outside_faults = 0;  // lost payloads that were not in flight at a fault
  double latency_p50_ms = 0, latency_p99_ms = 0, latency_max_ms = 0;  // from send to arrival
  std::vector<FaultEffect> faults;
  std::string Describe() const;
};

// Matches the arrivals on `output` against what the Flow sent. A payload is in flight at a fault when
// it was sent between one second before the fault and the resumption of forwarding after it.
Outcome Analyse(const std::vector<std::optional<Clock::time_point>>& sent, const std::vector<Arrival>& output,
                const std::vector<Fault>& faults);

double Ms(Clock::duration d);

}  // namespace cluster
