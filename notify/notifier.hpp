// notify/notifier.hpp: what the service tells its service manager (systemd) through sd_notify: READY=1
// once it listens, STOPPING=1 when a stop begins, a STATUS= text on each change of the connection, the
// drive mode or the counts of steering messages and log lines lost, and WATCHDOG=1 pings while the
// delivery thread is well.
// Without NOTIFY_SOCKET nothing is sent and no thread runs; a socket that leads nowhere costs nothing
// but the failed sends. Every message goes out from the notifier's own thread, so no caller (the
// delivery thread least of all) ever waits on the manager. Public members are safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mqtt/client/client.hpp"

namespace notify {

// What the environment asks for.
struct Settings {
  bool notify = false;                    // NOTIFY_SOCKET is set
  std::chrono::microseconds watchdog{0};  // WATCHDOG_USEC, when WATCHDOG_PID is unset or ours; 0: none
};

// Settings from NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID.
Settings SettingsFromEnvironment();

// `uri` without its user information ("tcp://user:secret@host:1883" gives "tcp://host:1883").
std::string ShownBroker(std::string_view uri);

// The state the STATUS= text shows.
struct State {
  enum class Link { kConnecting, kConnected, kReconnecting } link = Link::kConnecting;
  std::chrono::milliseconds next_attempt{0};  // kReconnecting: the pause before the next attempt
  std::string last_error;                     // kReconnecting: why the connection or attempt failed
  bool ready = false;                         // the subscriptions are in place: the mode is shown
  std::int32_t drive_mode = 1;
  std::uint64_t steering_dropped = 0;  // forwarded messages the connection did not take
  std::uint64_t stderr_dropped = 0, stdout_dropped = 0;
};

// The STATUS= text, e.g. "connected to tcp://broker:1883; drive mode PILOT: forwarding autopilot
// steering", or "reconnecting to tcp://broker:1883: next attempt in 4 s (connection refused); ...",
// with "; 3 steering messages dropped" and "; 12 lines of standard error dropped" once such are counted.
std::string StatusText(std::string_view broker, const State& state);

class Notifier {
 public:
  // The sending thread starts here when `settings.notify`; `broker` is shown through ShownBroker.
  Notifier(Settings settings, std::string_view broker);
  // Stops the thread (see shutdown).
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // The client whose delivery thread the watchdog judges (busy_since) and whose dropped publications
  // the status counts; nullptr: none. The client must
  // outlive the notifier, or be unwatched (or the notifier shut down) before it goes.
  void watch(const mqtt::Client* client);
  // The session is open (the first connection).
  void connected();
  // A connection event of the client (lost, reconnect failed, reconnected).
  void on_connection_event(const mqtt::ConnectionEvent& event);
  // Every subscription is in place: READY=1.
  void ready();
  // The drive mode changed.
  void drive_mode(std::int32_t mode);
  // A stop began: STOPPING=1. Waits until it was sent, at most `bound`.
  void stopping(std::chrono::milliseconds bound);
  // Ends the thread after the message being sent; nothing is sent afterwards. Idempotent.
  void shutdown();

 private:
  void run();
  bool delivery_well(std::chrono::steady_clock::time_point now) const;

  const Settings settings_;
  const std::string broker_;
  mutable std::mutex mu_;
  std::condition_variable wake_;          // the thread: a change, or the end
  std::condition_variable sent_;          // stopping: the thread sent what was asked
  State state_;                           // under mu_
  bool changed_ = false;                  // under mu_: the state changed since the last STATUS
  bool ready_asked_ = false;              // under mu_: READY=1 still to send
  bool stopping_asked_ = false;           // under mu_: STOPPING=1 still to send
  std::uint64_t sends_ = 0;               // under mu_: rounds of messages sent
  bool stop_ = false;                     // under mu_
  const mqtt::Client* client_ = nullptr;  // under mu_
  std::thread thread_;
};

}  // namespace notify
