/*
 * Parses a list of per-thread scheduling policies and applies them through sched_setscheduler.
 * ParseThreadScheduling splits the list and leaves each policy to ParsePolicy; SetThreadScheduling
 * and CheckThreadScheduling both go through it and then ApplyThreadPolicy, the first for the
 * calling thread, the second on trial threads. No parsed state is kept: SetThreadScheduling reads
 * the environment again at each call and drops errors, whereas CheckThreadScheduling returns them
 * as text.
 */
#include "base/thread_scheduling.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/parse_int.hpp"
#include "base/quote.hpp"

namespace rc {

namespace {

// Indexed by the value of ThreadRole, so the order must match the enum; the parser also uses the
// index of a found name as the index into roles.
constexpr std::array<std::string_view, kThreadRoles> kRoleNames = {"io", "delivery", "notify", "log"};

// Writes `out` only on success. "other" must match as a whole, so "other:5" falls through to the
// name check and is refused as an unknown policy.
rc::Error ParsePolicy(std::string_view text, ThreadPolicy& out) {
  if (text == "other") {
    out = {ThreadPolicy::Kind::kOther, 0};
    return {};
  }
  const std::size_t colon = text.find(':');
  const std::string_view name = text.substr(0, colon);
  ThreadPolicy::Kind kind;
  if (name == "fifo") {
    kind = ThreadPolicy::Kind::kFifo;
  } else if (name == "rr") {
    kind = ThreadPolicy::Kind::kRoundRobin;
  } else {
    return rc::Error("unknown policy (fifo:PRIORITY, rr:PRIORITY or other)");
  }
  std::int64_t priority = 0;
  // The colon test has to come first: npos + 1 wraps to 0, and the whole text would be parsed as
  // the number. "fifo:10" passes "10" on; "fifo:" passes an empty text, which is a syntax error.
  if (colon == std::string_view::npos ||
      rc::ParseInt64(text.substr(colon + 1), rc::IntSyntax::kDecimal, &priority) !=
          rc::ParseIntError::kNone ||
      priority < 1 || priority > 99) {
    return rc::Error("a real-time policy needs a priority from 1 to 99");
  }
  out = {kind, static_cast<int>(priority)};
  return {};
}

}  // namespace

std::string ThreadPolicy::text() const {
  switch (kind) {
    case Kind::kInherit:
      return "inherit";
    case Kind::kOther:
      return "other";
    case Kind::kFifo:
      return "fifo:" + std::to_string(priority);
    case Kind::kRoundRobin:
      return "rr:" + std::to_string(priority);
  }
  // Reached only by a value outside the enumerators.
  return "";
}

std::string_view RoleName(ThreadRole role) { return kRoleNames[static_cast<std::size_t>(role)]; }

rc::Error ParseThreadScheduling(std::string_view text, ThreadScheduling& out) {
  ThreadScheduling parsed;
  std::array<bool, kThreadRoles> seen{};
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // After "io=other," nothing is left to parse and the loop would end as if the list were
    // complete, so the trailing comma is caught here. An empty item elsewhere, as in
    // "io=other,,log=other", fails below for lack of '='.
    if (comma != std::string_view::npos && text.empty()) return rc::Error("a comma ends the list");
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) return rc::Error(rc::Quote(item) + ": not THREAD=POLICY");
    const std::string_view name = item.substr(0, eq);
    std::size_t r = 0;
    while (r < kThreadRoles && kRoleNames[r] != name) ++r;
    if (r == kThreadRoles)
      return rc::Error(rc::Quote(item) + ": no thread " + rc::Quote(name) + " (io, delivery, notify or log)");
    if (seen[r]) return rc::Error(rc::Quote(item) + ": thread " + std::string(name) + " given twice");
    seen[r] = true;
    if (rc::Error err = ParsePolicy(item.substr(eq + 1), parsed.roles[r]))
      return err.wrapped(rc::Quote(item) + ": ");
  }
  // Assigned only once every item has parsed, so a failure leaves the caller's value untouched.
  out = parsed;
  return {};
}

rc::Error ApplyThreadPolicy(const ThreadPolicy& policy) {
  int kernel_policy = SCHED_OTHER;
  sched_param param{};
  switch (policy.kind) {
    case ThreadPolicy::Kind::kInherit:
      // Returns without a system call, which keeps whatever policy the thread already has, even a
      // real-time one; kOther in contrast actively sets SCHED_OTHER with priority 0.
      return {};
    case ThreadPolicy::Kind::kOther:
      break;
    case ThreadPolicy::Kind::kFifo:
      kernel_policy = SCHED_FIFO | SCHED_RESET_ON_FORK;
      param.sched_priority = policy.priority;
      break;
    case ThreadPolicy::Kind::kRoundRobin:
      kernel_policy = SCHED_RR | SCHED_RESET_ON_FORK;
      param.sched_priority = policy.priority;
      break;
  }
  // Pid 0: the calling thread, not the whole process.
  if (sched_setscheduler(0, kernel_policy, &param) != 0)
    return rc::Error(std::error_code(errno, std::generic_category()).message());
  return {};
}

void SetThreadScheduling(ThreadRole role) {
  const char* value = std::getenv(kSchedulingVariable);
  if (value == nullptr || *value == '\0') return;
  ThreadScheduling scheduling;
  if (ParseThreadScheduling(value, scheduling)) return;
  (void)ApplyThreadPolicy(scheduling.of(role));
}

rc::Error CheckThreadScheduling(std::string_view text) {
  const std::string prefix = std::string(kSchedulingVariable) + "=" + rc::Quote(text) + ": ";
  ThreadScheduling scheduling;
  if (rc::Error err = ParseThreadScheduling(text, scheduling))
    return rc::Error(prefix + err.message() + "; ignored, every thread runs as the process was started");
  std::string refused;
  for (std::size_t r = 0; r < kThreadRoles; ++r) {
    const ThreadPolicy& policy = scheduling.roles[r];
    if (policy.kind == ThreadPolicy::Kind::kInherit) continue;
    rc::Error err;
    // Starting a thread can itself throw std::system_error; it becomes this role's error and the
    // remaining roles are still tried. The join comes before err is read, so the captured
    // references stay valid and the result is complete.
    try {
      std::thread([&] { err = ApplyThreadPolicy(policy); }).join();
    } catch (const std::system_error& e) {
      err = rc::Error(std::string("no thread to try it on: ") + e.what());
    }
    if (!err) continue;
    if (!refused.empty()) refused += "; ";
    refused += std::string(kRoleNames[r]) + "=" + policy.text() + " refused: " + err.message();
  }
  if (refused.empty()) return {};
  return rc::Error(prefix + refused + "; those threads run as the process was started");
}

}  // namespace rc
