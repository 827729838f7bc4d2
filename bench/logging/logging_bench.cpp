// Cost of one log line of each form, written to /dev/null, and of a line dropped by the threshold.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "logging/levelled_logger.hpp"
#include "logging/plain_logger.hpp"

namespace {

// Each benchmark opens /dev/null, builds a logger on that descriptor and times one logging call
// per iteration, so setup stays outside the measured loop. DevNull is declared before the logger,
// so the descriptor closes only after the logger is gone. The constant predicate is what differs
// between the key-value and terminal loggers.
class DevNull {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void BM_LevelledKeyValue(benchmark::State& state) {
  DevNull out;
  logging::LevelledLogger logger(out.fd(), nullptr, [](int) { return false; });
  for (auto _ : state)
    logger.error("unable to unmarshal protobuf events.DriveModeMessage message: proto: bad");
}
BENCHMARK(BM_LevelledKeyValue);

void BM_LevelledTerminal(benchmark::State& state) {
  DevNull out;
  logging::LevelledLogger logger(out.fd(), nullptr, [](int) { return true; });
  for (auto _ : state) logger.info("unable to rgeister callbacks: not Connected");
}
BENCHMARK(BM_LevelledTerminal);

void BM_LevelledDebugDropped(benchmark::State& state) {
  DevNull out;
  logging::LevelledLogger logger(out.fd(), nullptr, [](int) { return false; });
  for (auto _ : state) {
    // Asking first skips the debug call entirely when the level is off; the clobber keeps the
    // compiler from folding the repeated check away.
    if (logger.enabled(logging::Level::kDebug)) logger.debug("never built");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LevelledDebugDropped);

void BM_PlainPrint(benchmark::State& state) {
  DevNull out;
  logging::PlainLogger logger(out.fd());
  for (auto _ : state) logger.print("Register callback on topic steering/rc");
}
BENCHMARK(BM_PlainPrint);

void BM_LevelledKeyValueContended(benchmark::State& state) {
  // The function runs once in each benchmark thread; statics make all of them share one logger and
  // descriptor.
  static DevNull out;
  static logging::LevelledLogger logger(out.fd(), nullptr, [](int) { return false; });
  for (auto _ : state) logger.info("steering-forwarded");
}
BENCHMARK(BM_LevelledKeyValueContended)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
