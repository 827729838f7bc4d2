/*
 * Wraps one libmosquitto client so that a test thread can make blocking calls on it. The library's
 * network thread runs the static callbacks, which record connections, SUBACKs and messages under
 * mu_ and notify cv_; the waiting methods sleep on cv_ until a predicate over that state holds or
 * the timeout passes. Connect starts the network thread, and MoveTo ends it and calls Connect
 * again for the new address. OnConnect repeats the filters that Subscribe stored, so they carry
 * over to a new connection.
 */
#include "tests/support/peer.hpp"

#include <mosquitto.h>

#include <algorithm>

namespace testsupport {

using Clock = std::chrono::steady_clock;

namespace {

// libmosquitto's process-wide set-up, made on first use and undone at exit.
void EnsureLibrary() {
  struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
  };
  // A function-local static is initialised once, even when several threads construct their first
  // Peer together.
  static const Library library;
}

rc::Error MosqError(const char* what, int rc) {
  return rc::Error(std::string(what) + ": " + mosquitto_strerror(rc));
}

}  // namespace

Peer::Peer(std::string client_id) {
  EnsureLibrary();
  // `this` comes back as `self` in the callbacks, so the object must keep its address while the
  // client exists.
  mosq_ = mosquitto_new(client_id.c_str(), true, this);
  mosquitto_connect_callback_set(mosq_, &Peer::OnConnect);
  mosquitto_disconnect_callback_set(mosq_, &Peer::OnDisconnect);
  mosquitto_subscribe_callback_set(mosq_, &Peer::OnSubscribe);
  mosquitto_message_callback_set(mosq_, &Peer::OnMessage);
  mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
}

Peer::~Peer() {
  if (!mosq_) return;
  // After a DISCONNECT of ours the network thread ends by itself.
  mosquitto_disconnect(mosq_);
  // Joins the network thread before the destroy, so that no callback runs on a client that is
  // gone.
  if (loop_started_) mosquitto_loop_stop(mosq_, false);
  mosquitto_destroy(mosq_);
}

rc::Error Peer::SetCredentials(const std::string& username, const std::string& password) {
  if (int rc = mosquitto_username_pw_set(mosq_, username.c_str(), password.c_str()); rc != MOSQ_ERR_SUCCESS) {
    return MosqError("credentials", rc);
  }
  return {};
}

rc::Error Peer::Connect(const std::string& host, std::uint16_t port, int keep_alive_seconds,
                        std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    port_ = port;
  }
  // The asynchronous form keeps retrying in the network thread if the first attempt fails.
  if (int rc = mosquitto_connect_async(mosq_, host.c_str(), port, keep_alive_seconds);
      rc != MOSQ_ERR_SUCCESS) {
    return MosqError("connect", rc);
  }
  if (!loop_started_) {
    if (int rc = mosquitto_loop_start(mosq_); rc != MOSQ_ERR_SUCCESS) return MosqError("loop start", rc);
    loop_started_ = true;
  }
  std::unique_lock lock(mu_);
  // A CONNACK that came before this wait still counts, since the predicate reads stored state. A
  // refused one leaves connected_ false, so the wait goes on until a retry succeeds or time runs
  // out.
  if (!cv_.wait_for(lock, timeout, [&] { return connected_; })) return rc::Error("no CONNACK in time");
  return {};
}

rc::Error Peer::MoveTo(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout) {
  // After a DISCONNECT of ours the network thread ends; a new one serves the new connection.
  mosquitto_disconnect(mosq_);
  mosquitto_loop_stop(mosq_, false);
  loop_started_ = false;
  std::size_t filters = 0;
  {
    std::lock_guard lock(mu_);
    // The old thread has been joined, so no late callback can undo these resets. Without them the
    // waits below could pass on what the old connection left behind.
    connected_ = false;
    resubscribed_ = 0;
    filters = filters_.size();
  }
  if (rc::Error e = Connect(host, port, 60, timeout)) return e;
  std::unique_lock lock(mu_);
  // With two filters this needs two SUBACKs; with none it holds at once. It gets the full
  // `timeout` again, so the two waits together can last twice as long.
  if (!cv_.wait_for(lock, timeout, [&] { return resubscribed_ >= static_cast<int>(filters); })) {
    return rc::Error("no SUBACK after the move");
  }
  return {};
}

rc::Error Peer::Subscribe(const std::string& filter, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Stored before the request, so a filter whose request fails or times out is still tried again
  // by the next OnConnect.
  filters_.push_back(filter);
  int mid = 0;
  if (int rc = mosquitto_subscribe(mosq_, &mid, filter.c_str(), 0); rc != MOSQ_ERR_SUCCESS) {
    return MosqError("subscribe", rc);
  }
  if (!cv_.wait_for(lock, timeout,
                    [&] { return std::count(acked_mids_.begin(), acked_mids_.end(), mid) > 0; })) {
    return rc::Error("no SUBACK in time");
  }
  return {};
}

rc::Error Peer::Publish(const std::string& topic, std::string_view payload) {
  const int rc = mosquitto_publish(mosq_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                   payload.data(), 0, false);
  if (rc != MOSQ_ERR_SUCCESS) return MosqError("publish", rc);
  return {};
}

void Peer::OnConnect(mosquitto* m, void* self, int rc) {
  auto* p = static_cast<Peer*>(self);
  std::lock_guard lock(p->mu_);
  if (rc != 0) return;
  // Clean sessions: the broker forgot our subscriptions, so make them again.
  p->resubscribed_ = 0;
  for (const std::string& f : p->filters_) {
    int mid = 0;
    // The ids let OnSubscribe tell these SUBACKs from those that Subscribe waits for.
    if (mosquitto_subscribe(m, &mid, f.c_str(), 0) == MOSQ_ERR_SUCCESS) p->resubscriptions_.push_back(mid);
  }
  p->connected_ = true;
  ++p->connections_;
  p->cv_.notify_all();
}

void Peer::OnDisconnect(mosquitto*, void* self, int) {
  auto* p = static_cast<Peer*>(self);
  std::lock_guard lock(p->mu_);
  p->connected_ = false;
  p->cv_.notify_all();
}

void Peer::OnSubscribe(mosquitto*, void* self, int mid, int, const int*) {
  auto* p = static_cast<Peer*>(self);
  std::lock_guard lock(p->mu_);
  p->acked_mids_.push_back(mid);
  if (std::count(p->resubscriptions_.begin(), p->resubscriptions_.end(), mid) > 0) ++p->resubscribed_;
  p->cv_.notify_all();
}

void Peer::OnMessage(mosquitto*, void* self, const mosquitto_message* m) {
  // Taken before the lock, so time spent waiting for mu_ does not make the message look later.
  const auto at = Clock::now();
  auto* p = static_cast<Peer*>(self);
  std::lock_guard lock(p->mu_);
  p->received_.push_back(
      {m->topic, std::string(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen)),
       at});
  p->cv_.notify_all();
}

bool Peer::connected() const {
  std::lock_guard lock(mu_);
  return connected_;
}

std::uint64_t Peer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::uint16_t Peer::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::size_t Peer::count() const {
  std::lock_guard lock(mu_);
  return received_.size();
}

std::vector<Received> Peer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

void Peer::clear() {
  std::lock_guard lock(mu_);
  received_.clear();
}

// `pred` runs with mu_ held, so it must not call members of this Peer that lock it, such as
// count().
bool Peer::WaitUntil(const std::function<bool(const std::vector<Received>&)>& pred,
                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return pred(received_); });
}

bool Peer::WaitFor(const std::function<bool(std::string_view)>& pred,
                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Kept across wake-ups: after three messages without a match, the next check starts at index 3.
  std::size_t seen = 0;
  return cv_.wait_for(lock, timeout, [&] {
    for (; seen < received_.size(); ++seen) {
      if (pred(received_[seen].payload)) return true;
    }
    return false;
  });
}

bool Peer::WaitForCount(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
}

// Read `connections_before` before causing the outage: if it was 1, the wait ends once the count
// is 2 and the link is up, even if that happened before this call.
bool Peer::WaitForReconnect(std::uint64_t connections_before, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return connected_ && connections_ > connections_before; });
}

}  // namespace testsupport
