/*
 * Sends timestamped messages through an MQTT broker and records how long each took to arrive.
 * Publisher has no network thread: its caller's thread drives the connection through Connect,
 * Publish and Service. Receiver runs libmosquitto's own thread, whose callbacks share the
 * recording and the subscription state with the caller under mu_ and signal changes through cv_.
 * Connect comes first on both; then Begin attaches a recording, WaitBeyond follows its progress
 * and End detaches it.
 */
#include "bench/e2e/bus_clients.hpp"

#include <unistd.h>

#include <cstring>

#include "bench/e2e/clock.hpp"

namespace e2e {

namespace {

constexpr uint32_t kMagic = 0x42453245;  // "E2EB" in memory order
constexpr int64_t kConnectTimeoutNs = 5'000'000'000;

rc::Error MosqError(const char* what, int rc) {
  return rc::Error(std::string(what) + ": " + mosquitto_strerror(rc));
}

}  // namespace

// Layout: magic at 0, run at 4, seq at 8, send time at 16, then filler from 24 that repeats each
// byte's index. Fields are copied in host byte order, so encoder and decoder must share it, and
// kPayloadSize must be at least 24.
std::array<unsigned char, kPayloadSize> EncodePayload(const PayloadFields& fields) {
  std::array<unsigned char, kPayloadSize> out{};
  std::memcpy(out.data(), &kMagic, 4);
  std::memcpy(out.data() + 4, &fields.run, 4);
  std::memcpy(out.data() + 8, &fields.seq, 8);
  std::memcpy(out.data() + 16, &fields.send_ns, 8);
  for (std::size_t i = 24; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i);
  return out;
}

std::optional<PayloadFields> DecodePayload(const void* data, int size) {
  // The exact size is checked before any read, which keeps the fixed offsets below inside the
  // buffer.
  if (data == nullptr || size != static_cast<int>(kPayloadSize)) return std::nullopt;
  const auto* bytes = static_cast<const unsigned char*>(data);
  uint32_t magic = 0;
  std::memcpy(&magic, bytes, 4);
  if (magic != kMagic) return std::nullopt;
  PayloadFields fields;
  std::memcpy(&fields.run, bytes + 4, 4);
  std::memcpy(&fields.seq, bytes + 8, 8);
  std::memcpy(&fields.send_ns, bytes + 16, 8);
  return fields;
}

Publisher::~Publisher() {
  if (mosq_ == nullptr) return;
  if (connected_) {
    mosquitto_disconnect(mosq_);
    // With no network thread, this call gives the queued DISCONNECT a chance to reach the socket
    // before the client is destroyed.
    mosquitto_loop_write(mosq_, 1);
  }
  mosquitto_destroy(mosq_);
}

rc::Error Publisher::Connect(int port, const std::string& client_id) {
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  if (mosq_ == nullptr) return rc::Error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, [](mosquitto*, void* self, int rc) {
    if (rc == 0) static_cast<Publisher*>(self)->connected_ = true;
  });
  // A long keep-alive: the sender services the connection only between slices.
  if (int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 600)) return MosqError("publisher connect", rc);
  const int64_t deadline = MonotonicNs() + kConnectTimeoutNs;
  while (!connected_ && MonotonicNs() < deadline) {
    // The connect callback runs inside this call, on the calling thread, which is how connected_
    // changes while the loop waits. Each turn blocks for at most 50 ms, so the deadline is
    // rechecked regularly.
    if (int rc = mosquitto_loop(mosq_, 50, 1); rc != MOSQ_ERR_SUCCESS) {
      return MosqError("publisher connect", rc);
    }
  }
  if (!connected_) return rc::Error("publisher: no CONNACK from the broker");
  return {};
}

rc::Error Publisher::Publish(const std::string& topic, uint32_t run, uint64_t seq) {
  // The send time is taken before the library sees the message, so time spent in its queue counts
  // as latency.
  auto payload = EncodePayload({run, seq, MonotonicNs()});
  int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                             0, false);
  if (rc != MOSQ_ERR_SUCCESS) return MosqError("publish", rc);
  // Without a network thread the library leaves what the socket did not take in its queue.
  while (mosquitto_want_write(mosq_)) {
    rc = mosquitto_loop_write(mosq_, 1);
    if (rc != MOSQ_ERR_SUCCESS) return MosqError("publish write", rc);
  }
  return {};
}

void Publisher::Service() {
  if (mosq_ != nullptr) mosquitto_loop(mosq_, 0, 1);
}

Receiver::~Receiver() {
  if (mosq_ == nullptr) return;
  if (loop_started_) {
    // The order matters: without force, mosquitto_loop_stop waits for the network thread, which
    // ends only after a disconnect, and the client may be destroyed only when no callback can
    // still run on it.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
  }
  mosquitto_destroy(mosq_);
}

rc::Error Receiver::Connect(int port, const std::string& client_id, const std::vector<std::string>& topics) {
  // Stored before the network thread starts, because OnConnect reads the topics on that thread
  // without a lock.
  topics_ = topics;
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  if (mosq_ == nullptr) return rc::Error("mosquitto_new failed");
  mosquitto_int_option(mosq_, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_connect_callback_set(mosq_, &Receiver::OnConnect);
  mosquitto_subscribe_callback_set(mosq_, &Receiver::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &Receiver::OnMessage);
  if (int rc = mosquitto_connect(mosq_, "127.0.0.1", port, 60)) return MosqError("receiver connect", rc);
  if (int rc = mosquitto_loop_start(mosq_)) return MosqError("receiver loop", rc);
  loop_started_ = true;
  std::unique_lock lock(mu_);
  // The predicate also covers a SUBACK that arrived before this wait began.
  bool ok = cv_.wait_for(lock, std::chrono::nanoseconds(kConnectTimeoutNs), [&] { return subscribed_; });
  if (!ok)
    return rc::Error("receiver: no SUBACK from the broker (connect rc " + std::to_string(connect_rc_) + ")");
  return {};
}

// Runs on the network thread. Subscribing here instead of in Connect means a reconnect subscribes
// again, which a clean session needs since the broker keeps no subscriptions for it.
void Receiver::OnConnect(mosquitto* m, void* self_ptr, int rc) {
  auto* self = static_cast<Receiver*>(self_ptr);
  self->network_thread_.store(gettid());
  {
    std::lock_guard lock(self->mu_);
    self->connect_rc_ = rc;
  }
  if (rc != 0) return;
  std::vector<char*> names;
  for (auto& t : self->topics_) names.push_back(t.data());
  mosquitto_subscribe_multiple(m, nullptr, static_cast<int>(names.size()), names.data(), 0, 0, nullptr);
}

void Receiver::OnSubscribe(mosquitto*, void* self_ptr, int, int, const int*) {
  auto* self = static_cast<Receiver*>(self_ptr);
  {
    std::lock_guard lock(self->mu_);
    self->subscribed_ = true;
  }
  self->cv_.notify_all();
}

void Receiver::OnMessage(mosquitto*, void* self_ptr, const mosquitto_message* msg) {
  // Read before decoding and locking, so waiting for mu_ does not add to the measured latency.
  const int64_t now = MonotonicNs();
  auto* self = static_cast<Receiver*>(self_ptr);
  auto fields = DecodePayload(msg->payload, msg->payloadlen);
  bool counted = false;
  {
    std::lock_guard lock(self->mu_);
    Recording* r = self->recording_;
    if (fields && r != nullptr && fields->run == r->run && fields->seq < r->latency_ns.size()) {
      int64_t& slot = r->latency_ns[fields->seq];
      // A negative slot means not yet received, so the caller must fill latency_ns with negative
      // values before Begin. A message with seq 3 sent at 1000 and received at 1500 puts 500 in
      // slot 3; a second copy finds 500 there and only raises duplicates.
      if (slot < 0) {
        slot = now - fields->send_ns;
        ++r->received;
        r->last_rx_ns = now;
        self->received_.store(r->received, std::memory_order_release);
        counted = true;
      } else {
        ++r->duplicates;
      }
    } else {
      // Counts foreign payloads, messages of another run, sequence numbers past the end and
      // anything that arrives while no recording is attached.
      self->strays_.fetch_add(1);
    }
  }
  if (counted) self->cv_.notify_all();
}

// The recording stays the caller's and must outlive the matching End. The published count restarts
// from its own, so a `seen` value from an earlier recording no longer applies.
void Receiver::Begin(Recording* recording) {
  std::lock_guard lock(mu_);
  recording_ = recording;
  received_.store(recording->received, std::memory_order_release);
}

void Receiver::End() {
  // Taking the lock waits for an OnMessage in progress, so once End returns the network thread no
  // longer touches the recording.
  std::lock_guard lock(mu_);
  recording_ = nullptr;
}

// Returns the current count, which is still `seen` or less when the deadline passes first; a
// deadline already past returns at once. OnMessage raises the count under the same mutex, so no
// wake-up is lost between the test and the sleep.
uint64_t Receiver::WaitBeyond(uint64_t seen, int64_t deadline_ns) {
  std::unique_lock lock(mu_);
  const int64_t wait_ns = deadline_ns - MonotonicNs();
  if (wait_ns > 0) {
    cv_.wait_for(lock, std::chrono::nanoseconds(wait_ns), [&] { return received() > seen; });
  }
  return received();
}

}  // namespace e2e
