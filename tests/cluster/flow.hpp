// tests/cluster/flow.hpp: steering that flows through the service while a fault is injected, and what
// the output made of it. The peers are libmosquitto clients (testsupport::Peer, independent of our MQTT
// client) that record the arrival time of each message; a Flow publishes numbered radio-command and
// autopilot payloads at a fixed rate through one; Analyse says, from the send and arrival times, how
// long forwarding stopped around each fault and what was lost, duplicated, reordered or misrouted (the
// service runs in USER, so every autopilot payload that comes out is misrouted).
// Thread-safety: a Flow is driven by one thread.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.hpp"

namespace cluster {

using Clock = std::chrono::steady_clock;

using testsupport::Peer;
using testsupport::Received;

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
  // From the fault to the first arrival after the longest pause; -1: none after it (a silence that lasts
  // to the end of the fault's window and beyond: forwarding did not resume).
  double resume_ms = -1;
  double gap_ms = 0;  // the longest pause between two arrivals around the fault, or up to its window's end
  int lost = 0;       // payloads sent between shortly before the fault and the resumption, not arrived
};

struct Outcome {
  int sent = 0, received = 0, lost = 0, duplicated = 0, reordered = 0, misrouted = 0;
  int lost_outside_faults = 0;  // lost payloads that were not in flight at a fault
  // Out of order, in flight at a fault (sent up to a second before it) or sent during it, and out only
  // after its end (a frozen node let go), and how late the latest of them was; not counted as reordered.
  int late = 0;
  double late_max_ms = 0;
  double latency_p50_ms = 0, latency_p99_ms = 0, latency_max_ms = 0;  // from send to arrival
  std::vector<FaultEffect> faults;
  std::string Describe() const;
};

// Matches the arrivals on `output` against what the Flow sent. A payload is in flight at a fault when
// it was sent between one second before the fault and the resumption of forwarding after it. A fault's
// window ends at `until` or with the last payload sent, whichever is first. With
// RC_RESULTS_DIR set, also records the forwarded rate around the faults there (flow_results.hpp).
Outcome Analyse(const std::vector<std::optional<Clock::time_point>>& sent,
                const std::vector<Received>& output, const std::vector<Fault>& faults);

double Ms(Clock::duration d);

}  // namespace cluster
