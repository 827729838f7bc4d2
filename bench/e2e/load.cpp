/*
 * Puts a steady background load on the CPU, and in stream mode on memory, from a set of busy
 * threads. The constructor sizes and fills one buffer per thread for stream mode, Start launches
 * the threads and waits until each has counted itself in started_, and Run then loops until stop_
 * is set. Stop sets that flag and joins; Start and the destructor both call it, so no thread
 * outlives the buffers it works on.
 */
#include "bench/e2e/load.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace e2e {

namespace {

// Words between two looks at the stop flag: 64 KiB.
constexpr std::size_t kChunkWords = 16 * 1024;

}  // namespace

std::optional<LoadSettings::Kind> ParseLoadKind(const std::string& text) {
  if (text == "stream") return LoadSettings::Kind::kStream;
  if (text == "spin") return LoadSettings::Kind::kSpin;
  return std::nullopt;
}

std::string LoadKindName(LoadSettings::Kind kind) {
  return kind == LoadSettings::Kind::kStream ? "stream" : "spin";
}

std::vector<int> UsableCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

Load::Load(LoadSettings settings) : settings_(std::move(settings)) {
  if (settings_.kind != LoadSettings::Kind::kStream) return;
  // At least one chunk, then rounded down to whole chunks, because Run steps through the buffer a
  // full chunk at a time and would otherwise pass its end. 16 MiB gives 4194304 words, which is
  // 256 chunks; 0 MiB gives one chunk.
  words_ = std::max<std::size_t>(
      static_cast<std::size_t>(settings_.mib) * 1024 * 1024 / sizeof(std::uint32_t), kChunkWords);
  words_ -= words_ % kChunkWords;
  for (int i = 0; i < settings_.threads; ++i) {
    buffers_.emplace_back(new std::uint32_t[words_]);
    std::memset(buffers_.back().get(), i + 1, words_ * sizeof(std::uint32_t));
  }
}

Load::~Load() { Stop(); }

rc::Error Load::Start() {
  // Joins the threads of an earlier Start before stop_ is cleared; cleared first, they would miss
  // the request and run on.
  Stop();
  stop_.store(false);
  started_.store(0);
  try {
    for (int i = 0; i < settings_.threads; ++i)
      threads_.emplace_back([this, i] { Run(static_cast<std::size_t>(i)); });
  } catch (const std::system_error& e) {
    // Threads created before the failure are already running, so they are stopped and joined here.
    Stop();
    return rc::Error(std::string("load: cannot start a thread: ") + e.what());
  }
  while (started_.load() < settings_.threads) std::this_thread::yield();
  return {};
}

void Load::Stop() {
  stop_.store(true);
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Load::Run(std::size_t index) {
  // Normal priority whatever the starting thread runs at: the load stands for the autopilot.
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
  if (!settings_.cpus.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // With cpus {2, 3}, threads 0, 1 and 2 go to CPUs 2, 3 and 2.
    CPU_SET(settings_.cpus[index % settings_.cpus.size()], &set);
    sched_setaffinity(0, sizeof set, &set);
  }
  // Counted only after policy and CPU are set, since Start returns on this count.
  started_.fetch_add(1);
  if (settings_.kind == LoadSettings::Kind::kSpin) {
    std::uint64_t x = index + 1;
    while (!stop_.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 4096; ++i) x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    }
    sink_.fetch_add(x, std::memory_order_relaxed);
    return;
  }
  // A layer at a time: every word of the buffer is read, multiplied into an accumulator and written
  // back, 16 independent lanes (one cache line) at once, as a quantised inference does.
  std::uint32_t* w = buffers_[index].get();
  std::uint32_t acc[16] = {};
  while (!stop_.load(std::memory_order_relaxed)) {
    for (std::size_t base = 0; base < words_ && !stop_.load(std::memory_order_relaxed); base += kChunkWords) {
      for (std::size_t i = base; i < base + kChunkWords; i += 16) {
        for (std::size_t j = 0; j < 16; ++j) {
          acc[j] = acc[j] * 1664525u + w[i + j];
          w[i + j] = acc[j] >> 7;
        }
      }
    }
  }
}

}  // namespace e2e
