// bench/e2e/load.hpp: the contention the harness adds to the slices of a loaded condition, standing in
// for the autopilot's neural network on the car's cores: busy threads at normal priority, each pinned
// to one CPU of a list (round robin over the CPUs the benchmark runs on). "stream" is inference-like:
// multiply-accumulate passes that read and write a buffer of its own, larger than the caches, so the
// load also takes memory bandwidth and evicts the relays' cache lines; "spin" only keeps the CPU busy.
// The harness starts the threads before a block of slices and stops them after it.
// Thread-safety: one thread (the harness's main thread) calls every member.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.hpp"

namespace e2e {

struct LoadSettings {
  enum class Kind { kStream, kSpin };
  int threads = 0;  // 0: no load
  Kind kind = Kind::kStream;
  std::int64_t mib = 16;  // stream: the buffer of each thread
  std::vector<int> cpus;  // thread i runs on cpus[i % size]; empty: wherever the kernel puts it
};

std::optional<LoadSettings::Kind> ParseLoadKind(const std::string& text);
std::string LoadKindName(LoadSettings::Kind kind);

class Load {
 public:
  // Allocates and touches the buffers now, so that starting the load later costs no page faults.
  explicit Load(LoadSettings settings);
  ~Load();
  Load(const Load&) = delete;
  Load& operator=(const Load&) = delete;

  // Starts the threads; each has taken its CPU and its policy (SCHED_OTHER) before Start returns.
  rc::Error Start();
  // Stops the threads and waits for them (each checks the stop flag at least every 64 KiB).
  void Stop();
  const LoadSettings& settings() const { return settings_; }

 private:
  void Run(std::size_t index);

  LoadSettings settings_;
  std::vector<std::unique_ptr<std::uint32_t[]>> buffers_;
  std::size_t words_ = 0;  // per buffer
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> started_{0};
  std::atomic<std::uint64_t> sink_{0};  // keeps the spin loop's result alive
};

// The CPUs the calling thread may run on, in order.
std::vector<int> UsableCpus();

}  // namespace e2e
