// Cost of the packet codec on the message path: the PUBLISH head the client writes before a gathered
// payload, the decoding of a received PUBLISH, and the fixed header read for every packet. "allocs"
// counts heap allocations per operation; the codec should make none once the output buffer has grown.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/alloc_counter.hpp"
#include "mqtt/codec/packet.hpp"

namespace {

namespace pk = mqtt::packet;

const std::string kTopic = "car/steering/autopilot";
const std::string kPayload(64, 'p');

void ReportAllocations(benchmark::State& state, long before) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(benchsupport::allocations() - before),
                                                benchmark::Counter::kAvgIterations);
}

void BM_EncodePublishHead64(benchmark::State& state) {
  pk::Bytes out;
  out.reserve(64);
  pk::Publish p;
  p.topic = kTopic;
  p.payload = kPayload;
  const long before = benchsupport::allocations();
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
  const long before = benchsupport::allocations();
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
