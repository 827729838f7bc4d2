// tests/support/process.hpp: a child process for end-to-end tests and benchmarks of a built program,
// and for the servers they start (brokers, proxies, switches). Spawns it with exactly the given
// arguments and environment, captures its standard output and error through pipes (or appends them to
// a log file), sends it signals and waits for its end with a deadline. The destructor kills and reaps
// a child that is still running, so a failing test never leaves one behind. In a cross build whose
// tests run under an emulator (CMAKE_CROSSCOMPILING_EMULATOR, qemu-user), a program built for the
// target (our binaries) is started through it, and every other one (brokers, proxies, a shell)
// natively. No GoogleTest.
// Thread-safety: one thread drives a ChildProcess (with die_with_parent, the one that spawned it);
// the capture runs on its own thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// How a child ended: either it exited with a status, or a signal terminated it.
struct ExitStatus {
  bool exited = false;
  int code = -1;   // when exited
  int signal = 0;  // when terminated by a signal
  bool operator==(const ExitStatus&) const = default;
  std::string describe() const;  // "exit 0", "signal 15 (Terminated)"
};
inline ExitStatus Exited(int code) { return {true, code, 0}; }
inline ExitStatus Killed(int signal) { return {false, -1, signal}; }

struct SpawnOptions {
  std::string path;               // the program to run
  std::vector<std::string> argv;  // the whole argument vector, argv[0] included; may be empty
  std::vector<std::string> env;   // the whole environment, "KEY=VALUE" each; nothing is inherited
  // When not -1: the child's standard output (error) is this descriptor instead of a capture pipe, and
  // Stdout() (Stderr()) stays empty. The caller keeps it and may close it once the child is spawned.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // The child is killed (SIGKILL) when the thread that spawned it ends, and so when the whole process
  // dies without running destructors (a benchmark's alarm, say).
  bool die_with_parent = false;
  // The child in a process group of its own: a Ctrl-C at the terminal reaches the parent alone, which
  // can then stop its children in order.
  bool own_process_group = false;
  // When not empty: the child's standard output and error are appended to this file (made when
  // missing) instead of captured, and Stdout() and Stderr() stay empty.
  std::string output_file = {};
  // The child's working directory; empty: the parent's.
  std::string cwd = {};
  // The child's standard input is a pipe whose write end stays open (and unwritten) until the child is
  // reaped, for programs that end at the end of their input; else /dev/null.
  bool stdin_pipe = false;
  // The child unshares its network namespace before the exec, so that it runs in a new one of its own
  // (nothing up in it, not even the loopback). Needs root.
  bool new_network_namespace = false;
};

class ChildProcess {
 public:
  // Spawns the program with SIGINT, SIGTERM and SIGPIPE at their default actions and nothing blocked,
  // whatever the test process does with them, standard input on /dev/null (or the pipe) and no other
  // descriptor of the parent's. Check ok() / spawn_error() afterwards; a failure of the exec, or of
  // a step before it (the namespace, the working directory), is a spawn error.
  explicit ChildProcess(SpawnOptions options);
  // Convenience: argv[0] is `path`, followed by `args`.
  ChildProcess(const std::string& path, const std::vector<std::string>& args,
               std::vector<std::string> env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string& spawn_error() const { return spawn_error_; }
  pid_t pid() const { return pid_; }

  // Taken just before the child was made.
  std::chrono::steady_clock::time_point started() const { return started_; }

  // Sends `sig` to the child unless it has already been reaped. True when delivered.
  bool Signal(int sig);

  // SIGTERM, then SIGKILL when the child has not ended `grace` later; reaps it. True when it ended
  // within the grace (or had ended before). A stopped child (SIGSTOP) cannot act on the SIGTERM.
  bool Stop(std::chrono::milliseconds grace);

  // SIGKILL, and reaps it. True when it had not been reaped before.
  bool Kill();

  // True until a wait has seen the child end (a stopped child is running); does not wait.
  bool running();
  // How the child ended as far as a wait has seen ("exit 0", "signal 9 (Killed)"), else "running";
  // "not started" when the spawn failed.
  std::string how_ended() const;

  // Waits at most `timeout` for the child to end; its status, or nullopt when it still runs. Once the
  // child has ended, also waits (within the same deadline) until both pipes are drained. For a child
  // under the emulator, this wait and the two below are stretched by the time scale (time_scale.hpp).
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);

  // Waits at most `timeout` until the captured standard error (or output) contains `text`.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout);
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout);

  // What the child has written so far.
  std::string Stdout() const;
  std::string Stderr() const;

 private:
  void Spawn(SpawnOptions options);
  void Capture();
  void Ended(ExitStatus status);
  bool WaitForText(const std::string& buffer, std::string_view text, std::chrono::milliseconds timeout);
  std::chrono::milliseconds Stretched(std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  bool emulated_ = false;  // started through the emulator
  std::chrono::steady_clock::time_point started_;
  std::string spawn_error_;
  std::optional<ExitStatus> status_;
  int out_fd_ = -1;
  int err_fd_ = -1;
  int in_fd_ = -1;  // the write end of the stdin pipe, open while the child runs

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::string err_;
  bool drained_ = false;  // both pipes reached end of file
  std::thread reader_;
};

// The command that starts `path` as Spawn does: {path}, or the emulator's command followed by `path`
// when the build's tests run under one and `path` is built for the target. For a caller that has
// another program (a shell, say) exec ours.
std::vector<std::string> TargetCommand(const std::string& path);

// True when the build's tests run under an emulator (qemu-user) and our programs through it.
bool Emulated();

// The options of a server that a test or benchmark keeps running (a broker, a proxy, a switch): its
// standard output and error appended to `log`, in a process group of its own, killed when the thread
// that spawned it ends.
SpawnOptions ServerOptions(std::string path, std::vector<std::string> argv, std::vector<std::string> env,
                           std::string log);

// The environment of the current process with every MQTT_* variable, the proxy variables and the
// service manager's (NOTIFY_SOCKET, WATCHDOG_*, JOURNAL_STREAM) removed, plus `extra`.
std::vector<std::string> CleanEnv(const std::vector<std::string>& extra = {});

// Counts the non-overlapping occurrences of `needle` in `haystack`.
std::size_t CountOf(std::string_view haystack, std::string_view needle);

// The contents of a file (a child's log, say); empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The last `bytes` of `text`, after "..." when cut, for failure messages.
std::string Tail(const std::string& text, std::size_t bytes = 4000);

}  // namespace testsupport
