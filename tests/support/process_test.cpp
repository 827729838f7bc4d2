// ChildProcess as the servers of the tests use it: output appended to a log, a working directory, a
// standard input that stays open, a network namespace of its own, and the failures of each step.
#include "tests/support/process.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::Exited;
using testsupport::ReadFile;
using testsupport::SpawnOptions;

// The child inherits nothing, so the shell finds external programs such as readlink only through
// this PATH.
const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin"};

// A temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "rc-process-test-XXXXXX").string();
    // mkdtemp replaces the X's in place. The path is made canonical because the tests compare it
    // with what the child's pwd prints, which would differ if the temporary directory were reached
    // through a symbolic link. On failure path_ stays empty, which the test asserts against.
    if (::mkdtemp(tmpl.data())) path_ = fs::canonical(tmpl).string();
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code does not throw for a file system error, which would end the
    // program if it left a destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Polls the file every 10 ms. It looks before it checks the deadline, so even a zero timeout gets
// one look, and a file that cannot be read counts as empty.
bool WaitForText(const std::string& file, const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (ReadFile(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChildProcess, AServerAppendsToItsLogInItsDirectoryAndReadsAnOpenStandardInput) {
  struct Case {
    const char* name;
    bool stdin_pipe;
  } cases[] = {{"pipe: the read waits", true}, {"/dev/null: the read ends at once", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string log = dir.path() + "/server.log";
    // The temporary stream closes at the end of this statement, so the line is in the file before
    // the child starts. Finding it later shows that the child appended rather than truncated.
    std::ofstream(log) << "before\n";
    auto options =
        testsupport::ServerOptions("/bin/sh", {"sh", "-c", "pwd; read line; echo \"read: $?\""}, kEnv, log);
    options.cwd = dir.path();
    options.stdin_pipe = c.stdin_pipe;
    ChildProcess child(options);
    ASSERT_TRUE(child.ok()) << child.spawn_error();
    ASSERT_TRUE(WaitForText(log, "before\n" + dir.path() + "\n", 20s)) << ReadFile(log);
    if (c.stdin_pipe) {
      // The shell has printed its directory and goes on to read. The pause gives a read that
      // wrongly met the end of its input time to finish, so that the checks below would notice.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(child.running()) << ReadFile(log);
      EXPECT_EQ(child.how_ended(), "running");
      EXPECT_TRUE(child.Kill());
      EXPECT_EQ(child.how_ended(), "signal 9 (Killed)");
      // The first Kill reaped the child, so a second one has nothing left to end and returns
      // false.
      EXPECT_FALSE(child.Kill());
      EXPECT_EQ(ReadFile(log).find("read:"), std::string::npos) << ReadFile(log);
    } else {
      const auto status = child.Wait(20s);
      ASSERT_TRUE(status.has_value());
      EXPECT_EQ(*status, Exited(0)) << status->describe();
      EXPECT_FALSE(child.running());
      // At the end of its input read fails with status 1, which echo prints. The echo itself
      // succeeds, so the shell still exits with 0.
      EXPECT_EQ(ReadFile(log), "before\n" + dir.path() + "\nread: 1\n");
    }
    EXPECT_EQ(child.Stdout() + child.Stderr(), "");  // all of it went to the log
  }
}

TEST(ChildProcess, AFailedStepBeforeTheProgramIsASpawnError) {
  struct Case {
    const char* name;
    std::string path, cwd, output_file;
    std::string want;
  } cases[] = {
      {"no such program", "/nonexistent/program", "", "",
       "exec /nonexistent/program: No such file or directory"},
      {"no such directory", "/bin/sh", "/nonexistent/dir", "",
       "chdir /nonexistent/dir: No such file or directory"},
      {"log in no such directory", "/bin/sh", "", "/nonexistent/dir/log",
       "open /nonexistent/dir/log: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions options{c.path, {"sh", "-c", "true"}, kEnv};
    options.cwd = c.cwd;
    options.output_file = c.output_file;
    ChildProcess child(options);
    EXPECT_FALSE(child.ok());
    // The message starts with the step that failed (exec, chdir or open) and its path, so each
    // case shows that the spawn stopped at the intended step.
    EXPECT_EQ(child.spawn_error(), c.want);
    EXPECT_FALSE(child.running());
    EXPECT_FALSE(child.Kill());
    EXPECT_EQ(child.how_ended(), "not started");
  }
}

TEST(ChildProcess, ANewNetworkNamespace) {
  SpawnOptions options{"/bin/sh", {"sh", "-c", "readlink /proc/self/ns/net"}, kEnv};
  options.new_network_namespace = true;
  ChildProcess child(options);
  if (::geteuid() != 0) {
    // Without root only the prefix is compared, since the reason after it comes from the system.
    EXPECT_EQ(child.spawn_error().rfind("unshare of the network namespace: ", 0), 0u) << child.spawn_error();
    return;
  }
  ASSERT_TRUE(child.ok()) << child.spawn_error();
  const auto status = child.Wait(20s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, Exited(0)) << status->describe() << child.Stderr();
  const std::string own = fs::read_symlink("/proc/self/ns/net").string();
  // Without this check, empty output would pass the comparison below.
  EXPECT_TRUE(child.Stdout().starts_with("net:[")) << child.Stdout();
  // readlink ends its output with a newline. Without adding one here the two strings would differ
  // even in the same namespace.
  EXPECT_NE(child.Stdout(), own + "\n");
}

}  // namespace

// In a cross build under qemu-user, a program built for the target (this test binary itself) starts
// through the emulator, and the build machine's own (the shell) natively; elsewhere both start
// directly. Either way, both run.
TEST(ChildProcess, OurProgramsThroughTheEmulatorOthersNatively) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::vector<std::string> command = testsupport::TargetCommand(self);
  if (testsupport::Emulated()) {
    // At least the emulator itself, then the three arguments compared below.
    ASSERT_GE(command.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(command.end() - 3, command.end()),
              (std::vector<std::string>{"-0", self, self}));
  } else {
    EXPECT_EQ(command, std::vector<std::string>{self});
  }
  EXPECT_EQ(testsupport::TargetCommand("/bin/sh"), std::vector<std::string>{"/bin/sh"});

  // Listing the tests instead of running them keeps this binary from starting itself again and
  // again.
  ChildProcess ours(self, {"--gtest_list_tests", "--gtest_filter=ChildProcess.ANewNetworkNamespace"}, kEnv);
  ASSERT_TRUE(ours.ok()) << ours.spawn_error();
  // Wait gives nullopt at the deadline, which never equals a status, so a child that hangs fails
  // here too.
  EXPECT_EQ(ours.Wait(10s), Exited(0)) << ours.Stderr();
  EXPECT_NE(ours.Stdout().find("ANewNetworkNamespace"), std::string::npos) << ours.Stdout();

  ChildProcess native("/bin/sh", {"-c", "echo native"}, kEnv);
  ASSERT_TRUE(native.ok()) << native.spawn_error();
  EXPECT_EQ(native.Wait(10s), Exited(0));
  EXPECT_EQ(native.Stdout(), "native\n");
}
