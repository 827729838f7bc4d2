/*
 * Reads CPU time, memory, context switches and I/O counts of a process from /proc, and counts its
 * system calls by running perf or strace on it. The /proc readers keep no state and share ReadFile
 * and Field, to which a missing file and a missing key look the same. The tracer has a fixed order
 * of calls: Start spawns the tool and returns once it is attached, the work to be measured runs,
 * and Finish interrupts the tool and parses the file it wrote. That file lives in a temporary
 * folder which the destructor removes.
 */
#include "bench/e2e/proc_stats.hpp"

#include "bench/e2e/clock.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

namespace e2e {

namespace fs = std::filesystem;

namespace {

// The first executable `name` in the directories of PATH.
std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty entry in PATH, as in "/bin::/usr/bin", means the current directory.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

std::string ProcDir(pid_t pid) { return "/proc/" + std::to_string(pid); }

// A file that cannot be opened gives an empty string, in which Field then finds nothing.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The value of "key:" in a file of "key: value" lines (status, io); nullopt when it is not there.
std::optional<int64_t> Field(const std::string& text, const std::string& key) {
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    // A key counts only at the start of a line. Searching for "voluntary_ctxt_switches:" also hits
    // the tail of "nonvoluntary_ctxt_switches:", and that hit has to be skipped.
    if (at == 0 || text[at - 1] == '\n') {
      // The extraction skips the blanks before the number and stops at a unit such as "kB", so
      // sizes come back in the file's own unit.
      std::istringstream value(text.substr(at + key.size(), 32));
      int64_t v = 0;
      if (value >> v) return v;
      return std::nullopt;
    }
    at += key.size();
  }
  return std::nullopt;
}

// Thread ids in ascending order. The result is empty when the process is gone, which Start and
// TracedBy rely on to notice it.
std::vector<pid_t> Tasks(pid_t pid) {
  std::vector<pid_t> tids;
  std::error_code ec;
  for (fs::directory_iterator it(ProcDir(pid) + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) tids.push_back(std::stoi(name));
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

// The syscall tracepoints perf may count beside the total; only those the kernel has are asked for.
constexpr const char* kTracedSyscalls[] = {
    "read",   "write",   "readv",    "writev",          "recvfrom",    "recvmsg",
    "sendto", "sendmsg", "futex",    "epoll_wait",      "epoll_pwait", "poll",
    "ppoll",  "select",  "pselect6", "clock_nanosleep", "nanosleep"};

bool KernelHasTracepoint(const std::string& event) {
  // The tracing file system can be mounted at either of these two places.
  for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
    std::error_code ec;
    if (fs::exists(fs::path(root) / event, ec)) return true;
  }
  return false;
}

// Open perf_event descriptors of a process: tells when perf stat has attached to every thread.
int PerfEventFds(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(ProcDir(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_ec;
    if (fs::read_symlink(it->path(), link_ec).string().find("perf_event") != std::string::npos) ++n;
  }
  return n;
}

bool TracedBy(pid_t pid, pid_t tracer) {
  const auto tids = Tasks(pid);
  if (tids.empty()) return false;
  for (pid_t tid : tids) {
    // A thread that ended since the listing has no TracerPid field, and an empty optional never
    // equals tracer, so the answer is false and the caller's next poll lists the threads afresh.
    if (Field(ReadFile(ProcDir(pid) + "/task/" + std::to_string(tid) + "/status"), "TracerPid:") != tracer)
      return false;
  }
  return true;
}

}  // namespace

std::optional<int64_t> CpuTimeNs(pid_t pid) {
  const std::string line = ReadFile(ProcDir(pid) + "/stat");
  // The command name is in parentheses and may hold blanks; the fields after it are plain.
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (my prog) S 1 ..." the text after the last parenthesis starts at "S", which is why the
  // count below begins at 3.
  std::istringstream fields(line.substr(close + 1));
  std::string field;
  int64_t utime = -1, stime = -1;
  // After ")": state is field 3 of the file; utime and stime are fields 14 and 15.
  for (int index = 3; index <= 15 && fields >> field; ++index) {
    if (index == 14) utime = std::stoll(field);
    if (index == 15) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) return std::nullopt;
  const int64_t ticks_per_second = sysconf(_SC_CLK_TCK);
  // With 100 ticks per second a tick is 10,000,000 ns, so utime 7 and stime 3 give 100,000,000 ns.
  // The result moves in steps of a tick; SchedRunTimeNs works from nanosecond figures instead.
  return (utime + stime) * (1'000'000'000 / ticks_per_second);
}

std::optional<int64_t> SchedRunTimeNs(pid_t pid) {
  ProcessStats s = ReadProcessStats(pid);
  if (!s.ok()) return std::nullopt;
  // Only threads alive at the time of reading are listed, so the sum loses the share of a thread
  // that ends between two calls.
  int64_t total = 0;
  for (const auto& t : s.threads) total += t.run_ns;
  return total;
}

std::optional<int64_t> PeakRssKib(pid_t pid) { return Field(ReadFile(ProcDir(pid) + "/status"), "VmHWM:"); }

std::optional<MemoryStats> ReadMemory(pid_t pid) {
  const std::string rollup = ReadFile(ProcDir(pid) + "/smaps_rollup");
  const auto rss = Field(rollup, "Rss:"), pss = Field(rollup, "Pss:");
  const auto clean = Field(rollup, "Private_Clean:"), dirty = Field(rollup, "Private_Dirty:");
  // All four figures or none: a partial result would make the private sum below too small.
  if (!rss || !pss || !clean || !dirty) return std::nullopt;
  return MemoryStats{*rss, *pss, *clean + *dirty};
}

bool ResetPeakRss(pid_t pid) {
  std::ofstream out(ProcDir(pid) + "/clear_refs");
  // Writing 5 makes the kernel set the peak resident size (VmHWM) back to the current one, so a
  // later PeakRssKib covers only the time since this call.
  out << "5\n";
  // Forces the write out now, so that a refusal by the kernel shows in the stream state returned
  // below.
  out.flush();
  return static_cast<bool>(out);
}

ProcessStats ReadProcessStats(pid_t pid) {
  ProcessStats s;
  s.cpu_ns = CpuTimeNs(pid);
  for (pid_t tid : Tasks(pid)) {
    const std::string dir = ProcDir(pid) + "/task/" + std::to_string(tid);
    ThreadStats t;
    t.tid = tid;
    std::istringstream sched(ReadFile(dir + "/schedstat"));
    // The first number in schedstat is the time the thread has spent on a CPU, in nanoseconds.
    if (!(sched >> t.run_ns)) continue;  // ended meanwhile
    const std::string status = ReadFile(dir + "/status");
    t.voluntary = Field(status, "voluntary_ctxt_switches:").value_or(0);
    t.involuntary = Field(status, "nonvoluntary_ctxt_switches:").value_or(0);
    t.comm = ReadFile(dir + "/comm");
    while (!t.comm.empty() && t.comm.back() == '\n') t.comm.pop_back();
    s.threads.push_back(std::move(t));
  }
  const std::string io = ReadFile(ProcDir(pid) + "/io");
  // These stay empty when the io file cannot be read, which keeps "unknown" apart from a count of
  // zero.
  s.syscr = Field(io, "syscr:");
  s.syscw = Field(io, "syscw:");
  s.peak_rss_kib = PeakRssKib(pid);
  return s;
}

std::optional<SyscallTracer::Tool> SyscallTracer::Parse(const std::string& name) {
  if (name == "none") return Tool::kNone;
  if (name == "perf") return Tool::kPerf;
  if (name == "strace") return Tool::kStrace;
  return std::nullopt;
}

SyscallTracer::~SyscallTracer() {
  // The tool is stopped before its folder is deleted, as it may still be writing its figures
  // there.
  if (process_) process_->Stop(std::chrono::seconds(2));
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

rc::Error SyscallTracer::Start(Tool tool, pid_t pid) {
  tool_ = tool;
  if (tool == Tool::kNone) return {};
  // Also the number of threads perf has to attach to; the wait loop below uses it.
  const std::size_t threads = Tasks(pid).size();
  if (threads == 0) return rc::Error("no such process " + std::to_string(pid));
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/e2e-trace-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) return rc::Error("cannot make a folder for the tracer's figures");
  dir_ = pattern;
  out_file_ = dir_ + "/counts";
  std::vector<std::string> argv;
  // Starts at 1 for the raw_syscalls total; each tracepoint added to the list raises it.
  std::size_t events = 1;
  if (tool == Tool::kPerf) {
    std::string list = "raw_syscalls:sys_enter";
    for (const char* name : kTracedSyscalls) {
      const std::string event = std::string("syscalls/sys_enter_") + name;
      if (!KernelHasTracepoint(event)) continue;
      list += std::string(",syscalls:sys_enter_") + name;
      ++events;
    }
    argv = {"perf", "stat", "-x,", "--per-thread", "-e", list, "-p", std::to_string(pid), "-o", out_file_};
  } else {
    argv = {"strace", "-f", "-c", "-p", std::to_string(pid), "-o", out_file_};
  }
  const std::optional<std::string> program = FindProgram(argv[0]);
  if (!program) return rc::Error(argv[0] + " not found on PATH");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  testsupport::SpawnOptions spawn{*program, argv, std::move(env)};
  spawn.die_with_parent = true;
  process_ = std::make_unique<testsupport::ChildProcess>(std::move(spawn));
  if (!process_->ok()) return rc::Error(process_->spawn_error());
  const int64_t deadline = MonotonicNs() + 5'000'000'000;
  for (;;) {
    // A zero timeout makes this a poll: a tool that has already exited, for instance for lack of
    // permission, is reported at once with its own error text instead of after the deadline.
    if (process_->Wait(std::chrono::milliseconds(0)))
      return rc::Error(argv[0] + " ended at once: " + process_->Stderr());
    // perf holds one descriptor per event and thread, so 18 events on 3 threads mean waiting for
    // 54. strace shows instead as the tracer of each thread of the process. Returning before this
    // point would lose the first calls of the measured work.
    bool attached = tool == Tool::kPerf ? PerfEventFds(process_->pid()) >= static_cast<int>(events * threads)
                                        : TracedBy(pid, process_->pid());
    if (attached) break;
    if (MonotonicNs() >= deadline) {
      process_->Stop(std::chrono::seconds(1));
      return rc::Error(argv[0] + " did not attach within 5 s: " + process_->Stderr());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

rc::Error SyscallTracer::Finish(std::vector<SyscallCount>& out) {
  out.clear();
  if (tool_ == Tool::kNone) return {};
  // Both tools write their figures when interrupted; SIGTERM would end perf without them.
  if (!process_) return rc::Error("tracer not started");
  process_->Signal(SIGINT);
  // An error is returned only when the wait and the forced stop both fail; the output file is read
  // after the tool has ended.
  if (!process_->Wait(std::chrono::seconds(5)) && !process_->Stop(std::chrono::seconds(1)))
    return rc::Error("tracer did not end within 5 s of SIGINT");

  std::ifstream in(out_file_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (tool_ == Tool::kPerf) {
      // comm-tid,count,unit,event,run time,percentage,...
      std::vector<std::string> f;
      std::stringstream fields(line);
      for (std::string item; std::getline(fields, item, ',');) f.push_back(item);
      if (f.size() < 4) continue;
      SyscallCount c;
      c.thread = f[0];
      // perf prints text such as "<not counted>" in place of a number it does not have; that
      // becomes 0.
      c.count = f[1].empty() || !std::isdigit(static_cast<unsigned char>(f[1][0])) ? 0 : std::stoll(f[1]);
      const std::string prefix = "syscalls:sys_enter_";
      // The raw event becomes "all" and "syscalls:sys_enter_read" becomes "read"; any other event
      // keeps its full name.
      c.syscall = f[3] == "raw_syscalls:sys_enter" ? "all"
                  : f[3].rfind(prefix, 0) == 0     ? f[3].substr(prefix.size())
                                                   : f[3];
      out.push_back(std::move(c));
    } else {
      // % time, seconds, usecs/call, calls, [errors,] syscall; the "total" line is added up here instead.
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string item; fields >> item;) f.push_back(item);
      // Drops the heading and the dashed rulers, whose first character is no digit. The errors
      // column is blank for calls that never failed, so a row has 5 or 6 fields: the count is
      // always the fourth, while the name has to be taken from the end.
      if (f.size() < 5 || !std::isdigit(static_cast<unsigned char>(f[0][0])) || f.back() == "total") continue;
      SyscallCount c{"all", f.back(), std::stoll(f[3])};
      out.push_back(std::move(c));
    }
  }
  // strace -c sums over all threads, hence the thread name "all"; this extra row matches the "all"
  // syscall that perf reports per thread.
  if (tool_ == Tool::kStrace) {
    int64_t total = 0;
    for (const auto& c : out) total += c.count;
    out.push_back({"all", "all", total});
  }
  if (out.empty()) return rc::Error("no counts in " + out_file_);
  return {};
}

}  // namespace e2e
