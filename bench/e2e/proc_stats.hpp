// bench/e2e/proc_stats.hpp: what /proc tells about a child under measurement: the CPU time it used so
// far and its peak resident set. Read by the harness between the slices of a run.
// Thread-safety: plain functions, safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace e2e {

// utime + stime of the process (all its threads, from /proc/<pid>/stat) in nanoseconds; the kernel
// counts in clock ticks (usually 10 ms), so only deltas over many messages mean something.
std::optional<int64_t> CpuTimeNs(pid_t pid);

// Sum of the run time of the process's threads from /proc/<pid>/task/*/schedstat, in nanoseconds:
// the same quantity without the tick granularity (threads that already ended are not counted).
std::optional<int64_t> SchedRunTimeNs(pid_t pid);

// VmHWM of /proc/<pid>/status, in KiB.
std::optional<int64_t> PeakRssKib(pid_t pid);

}  // namespace e2e
