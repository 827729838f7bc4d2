// bench/e2e/proc_stats.hpp: what /proc tells about a child under measurement (CPU time, context
// switches and run time per thread, read/write system calls, peak resident set, Pss and own pages), and an
// optional tracer (perf stat or strace) that counts every system call of a relay during one slice. Read by
// the harness between the slices of a run. Thread-safety: plain functions, safe from any thread; a
// SyscallTracer belongs to the thread that started it (it forks).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "tests/support/process.hpp"

namespace e2e {

// utime + stime of the process (all its threads, from /proc/<pid>/stat) in nanoseconds; the kernel
// counts in clock ticks (usually 10 ms), so only deltas over many messages mean something.
std::optional<int64_t> CpuTimeNs(pid_t pid);

// Sum of the run time of the process's threads from /proc/<pid>/task/*/schedstat, in nanoseconds:
// the same quantity without the tick granularity (threads that already ended are not counted).
std::optional<int64_t> SchedRunTimeNs(pid_t pid);

// VmHWM of /proc/<pid>/status, in KiB.
std::optional<int64_t> PeakRssKib(pid_t pid);

// The memory a process holds now, from /proc/<pid>/smaps_rollup, in KiB: its resident set, its
// proportional share (Pss: shared pages divided among the processes that map them) and its own pages
// (Private_Clean + Private_Dirty: what it alone keeps resident).
struct MemoryStats {
  int64_t rss_kib = 0, pss_kib = 0, private_kib = 0;
};
std::optional<MemoryStats> ReadMemory(pid_t pid);

// Sets VmHWM back to the current resident set (writes 5 to /proc/<pid>/clear_refs), so that the next
// PeakRssKib tells the peak since now. False when the kernel or the permissions do not allow it.
bool ResetPeakRss(pid_t pid);

// One thread of a process: its run time (schedstat) and its context switches (status). A voluntary
// switch is a wait that blocked (a read with nothing to read, a futex wait, epoll_wait); an
// involuntary one is a preemption.
struct ThreadStats {
  pid_t tid = 0;
  std::string comm;
  int64_t run_ns = 0;
  int64_t voluntary = 0;
  int64_t involuntary = 0;
};

struct ProcessStats {
  std::optional<int64_t> cpu_ns;     // utime + stime, clock ticks
  std::vector<ThreadStats> threads;  // by thread id
  // /proc/<pid>/io: read(2)/readv/pread and write(2)/writev/pwrite calls of all threads, ended ones
  // included. The kernel counts only the file-style calls: recv, recvfrom, recvmsg, send, sendto,
  // sendmsg, epoll_wait, poll, select and futex are not in these counters.
  std::optional<int64_t> syscr, syscw;
  std::optional<int64_t> peak_rss_kib;  // VmHWM
  bool ok() const { return !threads.empty(); }
};
ProcessStats ReadProcessStats(pid_t pid);

// Counts of one system call (or of all: "all") of one thread (or of all: "all") during a slice.
struct SyscallCount {
  std::string thread;   // "comm-tid" (perf), or "all"
  std::string syscall;  // "all" for every system call
  int64_t count = 0;
};

// Attaches perf stat (system call tracepoints, per thread) or strace -c -f to a running process for
// one slice. Both slow the traced process down (strace by far the most): a cross-check of the cheap
// counters, never on by default.
class SyscallTracer {
 public:
  enum class Tool { kNone, kPerf, kStrace };
  static std::optional<Tool> Parse(const std::string& name);  // "none", "perf", "strace"

  SyscallTracer() = default;
  ~SyscallTracer();
  SyscallTracer(const SyscallTracer&) = delete;
  SyscallTracer& operator=(const SyscallTracer&) = delete;

  // Starts `tool` on `pid` and returns once it is attached to every thread (at most 5 s). The tool
  // writes its figures into a temporary folder of the tracer's own, removed with the tracer; an
  // error carries what the tool said.
  rc::Error Start(Tool tool, pid_t pid);
  // Detaches (SIGINT, at most 5 s) and reads the counts.
  rc::Error Finish(std::vector<SyscallCount>& out);

 private:
  Tool tool_ = Tool::kNone;
  std::string dir_;  // the temporary folder, empty until Start made it
  std::string out_file_;
  std::unique_ptr<testsupport::ChildProcess> process_;
};

}  // namespace e2e
