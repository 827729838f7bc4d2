/*
 * Moves threads of this and other processes between real-time and normal scheduling, and parses
 * and sets their real-time CPU limit. Switch gathers the thread ids anew on each call, so threads
 * a process started since the last switch are included. Failures come back as an rc::Error that
 * names the thread or process.
 */
#include "bench/e2e/realtime.hpp"

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace e2e {

namespace {

rc::Error Errno(const std::string& what) {
  return rc::Error(what + ": " + std::error_code(errno, std::generic_category()).message());
}

// An empty text is refused explicitly, since strtoll would leave `end` on its terminator and pass
// it as 0. "200" gives 200000 µs.
bool ParseMs(const std::string& text, std::int64_t& us) {
  char* end = nullptr;
  const long long ms = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || ms < 0) return false;
  us = ms * 1000;
  return true;
}

}  // namespace

std::vector<pid_t> ThreadIds(pid_t pid) {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    tids.push_back(static_cast<pid_t>(std::atoi(task.path().filename().c_str())));
  return tids;
}

std::vector<pid_t> RealtimeThreads(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t tid : ThreadIds(pid)) {
    const int policy = sched_getscheduler(tid);
    if (policy < 0) continue;
    // The kernel reports the reset flag within the policy, so without the mask a thread set by
    // Switch would not be recognised.
    const int base = policy & ~SCHED_RESET_ON_FORK;
    if (base == SCHED_FIFO || base == SCHED_RR) out.push_back(tid);
  }
  return out;
}

std::string RtTimeLimit::text() const {
  if (soft_us == 0 && hard_us == 0) return "none";
  return std::to_string(soft_us / 1000) + ":" + std::to_string(hard_us / 1000);
}

rc::Error ParseRtTimeLimit(const std::string& text, RtTimeLimit& out) {
  if (text.empty() || text == "none") {
    out = {};
    return {};
  }
  const auto colon = text.find(':');
  RtTimeLimit limit;
  if (!ParseMs(text.substr(0, colon), limit.soft_us)) return rc::Error("not SOFT:HARD in ms: " + text);
  // A lone value serves as both limits: "200" gives 200000 and 200000 µs, "200:400" gives 200000
  // and 400000.
  limit.hard_us = limit.soft_us;
  if (colon != std::string::npos && !ParseMs(text.substr(colon + 1), limit.hard_us))
    return rc::Error("not SOFT:HARD in ms: " + text);
  if (limit.hard_us < limit.soft_us) return rc::Error("the hard limit is below the soft one: " + text);
  out = limit;
  return {};
}

rc::Error SetRtTimeLimit(pid_t pid, const RtTimeLimit& limit) {
  // Zero limits leave the process as it is; they do not lift a limit set before.
  if (limit.soft_us == 0 && limit.hard_us == 0) return {};
  const rlimit value{static_cast<rlim_t>(limit.soft_us), static_cast<rlim_t>(limit.hard_us)};
  if (prlimit(pid, RLIMIT_RTTIME, &value, nullptr) != 0)
    return Errno("RLIMIT_RTTIME of " + std::to_string(pid));
  return {};
}

rc::Error Realtime::Switch(bool realtime) {
  std::vector<pid_t> tids = threads_;
  for (pid_t pid : processes_) {
    const std::vector<pid_t> all = ThreadIds(pid);
    tids.insert(tids.end(), all.begin(), all.end());
  }
  sched_param param{};
  param.sched_priority = realtime ? priority_ : 0;
  // Any error but ESRCH ends the loop, and the threads already handled keep their new policy.
  for (pid_t tid : tids) {
    // Reset on fork as rc-steering's own threads have it: what a real-time thread starts runs normal.
    if (sched_setscheduler(tid, realtime ? SCHED_FIFO | SCHED_RESET_ON_FORK : SCHED_OTHER, &param) == 0 ||
        errno == ESRCH)
      continue;
    return Errno(std::string(realtime ? "SCHED_FIFO" : "SCHED_OTHER") + " for thread " + std::to_string(tid));
  }
  return {};
}

}  // namespace e2e
