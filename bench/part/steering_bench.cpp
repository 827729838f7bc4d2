// Cost of the arbiter's handlers in-process, with publish replaced by a no-op: a forwarded and a
// dropped steering message, and a drive-mode message decoded and stored. "allocs" counts heap
// allocations per message.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/alloc_counter.hpp"
#include "part/steering_part.hpp"

namespace {

// Each benchmark builds one message, then passes it to a handler of a new arbiter on every
// iteration. Fixture swaps the global part::publish for a stub and its destructor puts
// DefaultPublish back, so two fixtures must not overlap. The allocation count is read after setup,
// leaving only the loop's allocations for Count to report.
mqtt::Message On(std::string_view topic, std::string_view payload) {
  mqtt::Message m;
  m.topic = topic;
  m.payload = payload;
  return m;
}

struct Fixture {
  Fixture() {
    part::publish = [](mqtt::Client&, const std::string&, std::string_view payload) {
      benchmark::DoNotOptimize(payload.data());
      return mqtt::Token();
    };
  }
  ~Fixture() { part::publish = part::DefaultPublish; }
  // Declared before the arbiter, which is built from it and is destroyed first.
  mqtt::Client client{mqtt::Options{}};
  std::unique_ptr<part::SteeringPart> arbiter = part::NewPart(client, "out", "mode", "rc", "tf");
};

void Count(benchmark::State& state, long allocations_before) {
  // kAvgIterations divides by the iteration count: 2000 allocations over 1000 iterations show as
  // 2.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(benchsupport::allocations() - allocations_before),
                         benchmark::Counter::kAvgIterations);
  state.SetItemsProcessed(state.iterations());
}

void BM_SteeringForwarded(benchmark::State& state) {
  Fixture f;
  const std::string payload(static_cast<std::size_t>(state.range(0)), '\x2a');
  const mqtt::Message m = On("rc", payload);
  long before = benchsupport::allocations();
  for (auto _ : state) f.arbiter->onRCSteering(f.client, m);
  Count(state, before);
}
// Two payload sizes show whether forwarding cost grows with message length.
BENCHMARK(BM_SteeringForwarded)->Arg(16)->Arg(4096);

void BM_SteeringDropped(benchmark::State& state) {
  // No drive-mode message is delivered beforehand, so the arbiter handles this steering in its
  // initial state.
  Fixture f;
  const std::string payload(16, '\x2a');
  const mqtt::Message m = On("tf", payload);
  long before = benchsupport::allocations();
  for (auto _ : state) f.arbiter->onTFSteering(f.client, m);
  Count(state, before);
}
BENCHMARK(BM_SteeringDropped);

void BM_DriveModeDecodeAndStore(benchmark::State& state) {
  Fixture f;
  const std::string pilot("\x08\x02", 2);
  const mqtt::Message m = On("mode", pilot);
  long before = benchsupport::allocations();
  for (auto _ : state) f.arbiter->onDriveMode(f.client, m);
  Count(state, before);
}
BENCHMARK(BM_DriveModeDecodeAndStore);

}  // namespace

BENCHMARK_MAIN();
