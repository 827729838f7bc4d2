// Cost of the packet codec on the message path: the PUBLISH head the client writes before a gathered
// payload, the decoding of a received PUBLISH, and the fixed header read for every packet. "allocs"
// counts heap allocations per operation; the codec should make none once the output buffer has grown.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "mqtt/packet.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace pk = mqtt::packet;

const std::string kTopic = "car/steering/autopilot";
const std::string kPayload(64, 'p');

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_EncodePublishHead64(benchmark::State& state) {
  pk::Bytes out;
  out.reserve(64);
  pk::Publish p;
  p.topic = kTopic;
  p.payload = kPayload;
  const long before = g_allocations.load();
  for (auto _ : state) {
    out.clear();
    pk::encode_publish_head(p, out);
    benchmark::DoNotOptimize(out.data());
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_EncodePublishHead64);

void BM_DecodePublish64(benchmark::State& state) {
  pk::Bytes packet;
  pk::Publish p;
  p.topic = kTopic;
  p.payload = kPayload;
  pk::encode_publish(p, packet);
  const long before = g_allocations.load();
  for (auto _ : state) {
    pk::FixedHeader h;
    pk::read_fixed_header(packet, &h);
    auto got = pk::decode_publish(h, pk::View(packet).subspan(h.header_size));
    benchmark::DoNotOptimize(got);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_DecodePublish64);

// Argument: the remaining length, so that the header takes 1, 2 and 4 length bytes.
void BM_ReadFixedHeader(benchmark::State& state) {
  pk::Bytes header = {0x30};
  pk::append_remaining_length(header, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    pk::FixedHeader h;
    benchmark::DoNotOptimize(pk::read_fixed_header(header, &h));
    benchmark::DoNotOptimize(h);
  }
}
BENCHMARK(BM_ReadFixedHeader)->Arg(64)->Arg(200)->Arg(pk::kMaxRemainingLength);

}  // namespace

BENCHMARK_MAIN();
