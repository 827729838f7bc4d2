// bench/e2e/realtime.hpp: the real-time scheduling of the harness's realtime condition, as the unit
// drop-ins give it on a car: the broker's threads, the libmosquitto relay's threads (the whole process,
// as CPUSchedulingPolicy= would) and rc-steering's io and delivery threads (those it made real-time
// itself from RC_STEERING_SCHEDULING) under SCHED_FIFO, and the harness's own publishing thread and
// receiving client, which stand for the autopilot's publisher and the steering actuator, with them.
// Outside that condition the same threads run under SCHED_OTHER, so that one run interleaves both.
// Setting another process's threads needs CAP_SYS_NICE (root).
// Thread-safety: one thread (the harness's main thread) calls every member.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace e2e {

// The thread ids of process `pid` (/proc/PID/task); empty when it is gone.
std::vector<pid_t> ThreadIds(pid_t pid);
// The threads of `pid` whose policy is SCHED_FIFO or SCHED_RR now.
std::vector<pid_t> RealtimeThreads(pid_t pid);

// A soft and a hard RLIMIT_RTTIME, µs of CPU a real-time thread may use without blocking: SIGXCPU at
// the soft limit, SIGKILL at the hard one ("200:400" in ms, as LimitRTTIME=200ms:400ms).
struct RtTimeLimit {
  std::int64_t soft_us = 0, hard_us = 0;  // 0: none
  std::string text() const;
};
rc::Error ParseRtTimeLimit(const std::string& text, RtTimeLimit& out);
rc::Error SetRtTimeLimit(pid_t pid, const RtTimeLimit& limit);

class Realtime {
 public:
  explicit Realtime(int priority) : priority_(priority) {}

  // Every thread the process has at each switch.
  void AddProcess(pid_t pid) { processes_.push_back(pid); }
  // These threads only (of any process, the harness's own too).
  void AddThreads(const std::vector<pid_t>& tids) {
    threads_.insert(threads_.end(), tids.begin(), tids.end());
  }

  // Every thread under SCHED_FIFO at the priority; a thread that has ended is passed over.
  rc::Error Enter() { return Switch(true); }
  // Every thread under SCHED_OTHER.
  rc::Error Leave() { return Switch(false); }
  int priority() const { return priority_; }

 private:
  rc::Error Switch(bool realtime);

  int priority_;
  std::vector<pid_t> processes_;
  std::vector<pid_t> threads_;
};

}  // namespace e2e
