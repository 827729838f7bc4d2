// Cost of matching one received topic against one attached filter: done for every filter on every
// message. Exact filters, "+" in the middle, "#" at the end, and a filter that fails at the last level.
#include <benchmark/benchmark.h>

#include <string>

#include "mqtt/codec/topic.hpp"

namespace {

void BM_TopicMatches(benchmark::State& state, const char* filter, const char* topic) {
  const std::string f = filter;
  const std::string t = topic;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mqtt::topic_matches(f, t));
  }
}
BENCHMARK_CAPTURE(BM_TopicMatches, exact, "car/steering/autopilot", "car/steering/autopilot");
BENCHMARK_CAPTURE(BM_TopicMatches, exact_miss, "car/steering/autopilot", "car/steering/radio");
BENCHMARK_CAPTURE(BM_TopicMatches, plus, "car/+/autopilot", "car/steering/autopilot");
BENCHMARK_CAPTURE(BM_TopicMatches, hash, "car/#", "car/steering/autopilot");
BENCHMARK_CAPTURE(BM_TopicMatches, plus_miss_last_level, "car/+/radio", "car/steering/autopilot");

}  // namespace
