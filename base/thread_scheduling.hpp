// base/thread_scheduling.hpp: the scheduling policy of each of the service's own threads, chosen by the
// environment variable RC_STEERING_SCHEDULING, which only the real-time drop-in of the systemd unit
// sets, e.g. "io=fifo:10,delivery=fifo:10": the client's io and delivery threads under SCHED_FIFO at
// priority 10, the notification and log output threads left as the process started. Each thread calls
// SetThreadScheduling with its role first thing; without the variable that call does nothing, and
// every thread runs as the process was started. The command checks the variable once at start-up
// (CheckThreadScheduling) and logs what cannot be applied.
// Thread-safety: every function may be called from any thread; each applies to the calling thread only.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace rc {

inline constexpr char kSchedulingVariable[] = "RC_STEERING_SCHEDULING";

// The threads that take a policy of their own, by the names the variable gives them: "io" (the MQTT
// client's network thread), "delivery" (the client's reader, which runs the handlers and writes the
// relayed messages), "notify" (the service manager's notifications and the watchdog), "log" (the
// threads that write standard error and output).
enum class ThreadRole { kIo, kDelivery, kNotify, kLog };
inline constexpr std::size_t kThreadRoles = 4;

struct ThreadPolicy {
  enum class Kind {
    kInherit,     // not named: the thread keeps what it started with
    kOther,       // "other": SCHED_OTHER, the normal time-sharing policy
    kFifo,        // "fifo:P": SCHED_FIFO at priority P (1 to 99)
    kRoundRobin,  // "rr:P": SCHED_RR at priority P (1 to 99)
  };
  Kind kind = Kind::kInherit;
  int priority = 0;

  // "fifo:10", "rr:5", "other" or "inherit".
  std::string text() const;
  friend bool operator==(const ThreadPolicy&, const ThreadPolicy&) = default;
};

// The policy of each role.
struct ThreadScheduling {
  std::array<ThreadPolicy, kThreadRoles> roles{};
  const ThreadPolicy& of(ThreadRole role) const { return roles[static_cast<std::size_t>(role)]; }
};

// The variable's name of a role: "io", "delivery", "notify" or "log".
std::string_view RoleName(ThreadRole role);

// Parses a value of RC_STEERING_SCHEDULING: comma-separated ROLE=POLICY items, each role at most
// once; empty means every thread inherits. The error says which item is wrong and why.
rc::Error ParseThreadScheduling(std::string_view text, ThreadScheduling& out);

// Gives the calling thread `policy`. A real-time policy carries SCHED_RESET_ON_FORK: threads and
// processes it starts (Asio's resolver thread, say) begin under SCHED_OTHER. Needs CAP_SYS_NICE or an
// RLIMIT_RTPRIO of at least the priority, and no seccomp filter that refuses sched_setscheduler.
rc::Error ApplyThreadPolicy(const ThreadPolicy& policy);

// The one line at the start of each of those threads: applies the role's policy from
// RC_STEERING_SCHEDULING to the calling thread. Nothing when the variable is unset or empty; a value
// that does not parse, or a policy the system refuses, leaves the thread as it is (the start-up check
// has reported it).
void SetThreadScheduling(ThreadRole role);

// The start-up check of a value of RC_STEERING_SCHEDULING: parses it and tries each role's policy on
// a short-lived thread of its own. Returns what is wrong (the value, or each policy refused and why);
// no error when everything applies.
rc::Error CheckThreadScheduling(std::string_view text);

}  // namespace rc
