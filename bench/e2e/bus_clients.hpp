// bench/e2e/bus_clients.hpp: the load generator's two libmosquitto clients and the payload they
// exchange. The publisher writes on the caller's thread (no network thread of its own, so a send
// time is taken right before the bytes go out); the receiver runs libmosquitto's network thread and
// records, per sequence number, the latency of each benchmark payload of the slice being measured.
#pragma once

#include <mosquitto.h>
#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace e2e {

// 64 bytes: magic, slice id, sequence number, CLOCK_MONOTONIC send time (ns), filler.
inline constexpr std::size_t kPayloadSize = 64;
struct PayloadFields {
  uint32_t run = 0;
  uint64_t seq = 0;
  int64_t send_ns = 0;
};
std::array<unsigned char, kPayloadSize> EncodePayload(const PayloadFields& fields);
std::optional<PayloadFields> DecodePayload(const void* data, int size);

// Owns the library's global state for the life of the harness.
class MosquittoLibrary {
 public:
  MosquittoLibrary() { mosquitto_lib_init(); }
  ~MosquittoLibrary() { mosquitto_lib_cleanup(); }
  MosquittoLibrary(const MosquittoLibrary&) = delete;
  MosquittoLibrary& operator=(const MosquittoLibrary&) = delete;
};

// Thread-safety: one thread (the sender) makes every call.
class Publisher {
 public:
  Publisher() = default;
  ~Publisher();
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Connects to 127.0.0.1:port and waits for the CONNACK (bounded).
  rc::Error Connect(int port, const std::string& client_id);
  // Stamps the send time, publishes one payload with QoS 0 and writes it to the socket now.
  rc::Error Publish(const std::string& topic, uint32_t run, uint64_t seq);
  // Reads what the broker sent and keeps the connection alive; call between bursts.
  void Service();

 private:
  mosquitto* mosq_ = nullptr;
  bool connected_ = false;
};

// The received side of one slice; only the receiver writes it between Begin and End.
struct Recording {
  uint32_t run = 0;
  std::vector<int64_t> latency_ns;  // by sequence number; -1 until received
  uint64_t received = 0;            // distinct sequence numbers
  uint64_t duplicates = 0;
  int64_t last_rx_ns = 0;
};

// Thread-safety: callbacks run on libmosquitto's network thread; every public call is safe from any
// other thread.
class Receiver {
 public:
  Receiver() = default;
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Connects, subscribes to `topics` and waits for the SUBACK (bounded).
  rc::Error Connect(int port, const std::string& client_id, const std::vector<std::string>& topics);

  // Starts recording payloads of slice `recording->run`; the recording must outlive End().
  void Begin(Recording* recording);
  // Stops recording; afterwards the network thread no longer touches the recording.
  void End();
  // Distinct payloads of the current slice received so far.
  uint64_t received() const { return received_.load(std::memory_order_acquire); }
  // Waits until more than `seen` payloads have arrived, or until the deadline (CLOCK_MONOTONIC ns).
  uint64_t WaitBeyond(uint64_t seen, int64_t deadline_ns);
  // Payloads that belonged to no slice being recorded (late arrivals, foreign messages).
  uint64_t strays() const { return strays_.load(); }
  // The thread id of libmosquitto's network thread, which runs the callbacks (0 before the CONNACK).
  pid_t network_thread() const { return network_thread_.load(); }

 private:
  static void OnConnect(mosquitto* m, void* self, int rc);
  static void OnSubscribe(mosquitto* m, void* self, int mid, int count, const int* granted);
  static void OnMessage(mosquitto* m, void* self, const mosquitto_message* msg);

  mosquitto* mosq_ = nullptr;
  bool loop_started_ = false;
  std::vector<std::string> topics_;
  std::mutex mu_;
  std::condition_variable cv_;
  Recording* recording_ = nullptr;  // guarded by mu_
  bool subscribed_ = false;         // guarded by mu_
  int connect_rc_ = -1;             // guarded by mu_
  std::atomic<uint64_t> received_{0};
  std::atomic<uint64_t> strays_{0};
  std::atomic<pid_t> network_thread_{0};
};

}  // namespace e2e
