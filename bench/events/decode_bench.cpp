// Decoding cost of the records the service reads: a drive-mode payload for every message on the
// drive-mode topic, plus a large record for scale. libprotobuf's own parser is measured alongside
// as a reference for the strict decoder.
#include <string>

#include <benchmark/benchmark.h>

#include "events/decode.hpp"
#include "events/events.pb.h"

namespace {

namespace ev = velmora::events;

const std::string kUser("\x08\x01", 2);
const std::string kMinusOne("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
const std::string kUnknownField("\x08\x02\x10\x05", 4);
const std::string kCutShort("\x08", 1);
const std::string kTenthByteTooLarge("\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 11);

// As the arbiter does it: a fresh record per payload.
void BM_DriveMode(benchmark::State& state, const std::string& payload) {
  for (auto _ : state) {
    ev::DriveModeMessage m;
    rc::Error err = events::Unmarshal(payload, &m);
    // Without these two calls the compiler could drop decoding work whose results nobody reads.
    benchmark::DoNotOptimize(err);
    benchmark::DoNotOptimize(m.drive_mode());
  }
}
// Each capture binds one payload to BM_DriveMode under its own name, so accepted and rejected
// input are timed separately.
BENCHMARK_CAPTURE(BM_DriveMode, empty, std::string());
BENCHMARK_CAPTURE(BM_DriveMode, user, kUser);
BENCHMARK_CAPTURE(BM_DriveMode, minus_one_ten_bytes, kMinusOne);
BENCHMARK_CAPTURE(BM_DriveMode, with_unknown_field, kUnknownField);
BENCHMARK_CAPTURE(BM_DriveMode, invalid_cut_short, kCutShort);
BENCHMARK_CAPTURE(BM_DriveMode, invalid_tenth_byte, kTenthByteTooLarge);

// Parses kUser only, so its counterpart is the `user` case above. The message is built inside the
// loop there too, which puts its construction in both timings.
void BM_DriveModeLibprotobuf(benchmark::State& state) {
  for (auto _ : state) {
    ev::DriveModeMessage m;
    benchmark::DoNotOptimize(m.ParseFromString(kUser));
    benchmark::DoNotOptimize(m.drive_mode());
  }
}
BENCHMARK(BM_DriveModeLibprotobuf);

// Only the size of the frame bytes varies; the other fields are fixed, so a frame_size of 0 still
// gives a payload with ids, steering and a recordset to decode.
std::string RecordPayload(std::size_t frame_size) {
  ev::RecordMessage r;
  r.mutable_frame()->mutable_id()->set_name("camera");
  r.mutable_frame()->mutable_id()->set_id("frame-000123");
  r.mutable_frame()->mutable_id()->mutable_created_at()->set_seconds(1700000000);
  r.mutable_frame()->set_frame(std::string(frame_size, '\x5a'));
  r.mutable_steering()->set_steering(0.25f);
  r.mutable_steering()->set_confidence(0.9f);
  *r.mutable_steering()->mutable_frame_ref() = r.frame().id();
  r.set_recordset("session-42");
  return r.SerializeAsString();
}

// The payload is serialized once before the loop, so the timing covers decoding and the fresh
// message, not the encoding.
void BM_Record(benchmark::State& state) {
  const std::string payload = RecordPayload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ev::RecordMessage m;
    rc::Error err = events::Unmarshal(payload, &m);
    benchmark::DoNotOptimize(err);
  }
  // Throughput counts the serialized size, which is larger than the frame size given as the
  // argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
// Runs with an empty frame and with 16 << 10 = 16384 frame bytes. The libprotobuf benchmark below
// takes the same arguments, so the two can be compared size by size.
BENCHMARK(BM_Record)->Arg(0)->Arg(16 << 10);

void BM_RecordLibprotobuf(benchmark::State& state) {
  const std::string payload = RecordPayload(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    ev::RecordMessage m;
    benchmark::DoNotOptimize(m.ParseFromString(payload));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}
BENCHMARK(BM_RecordLibprotobuf)->Arg(0)->Arg(16 << 10);

}  // namespace

BENCHMARK_MAIN();
