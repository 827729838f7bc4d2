// Fuzzes events::Unmarshal, the decoder every drive-mode payload goes through, against libprotobuf's
// own parser. Invariants: no crash; whatever ours accepts, libprotobuf accepts with the same record
// (unless the bytes use a form that ours allows and libprotobuf refuses, see LongVarints); what ours
// decodes re-encodes to bytes that both decoders read back to the same record. The same bytes also go
// through a RecordMessage, the record with strings, sub-records and lists, to reach the nested paths.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/message.h>

#include "events/decode.hpp"
#include "events/events.pb.h"

namespace {

namespace ev = velmora::events;

[[noreturn]] void Fail(const char* what, const google::protobuf::Message& ours,
                       const google::protobuf::Message& theirs) {
  std::fprintf(stderr, "invariant broken: %s\n  ours:   %s\n  theirs: %s\n", what,
               ours.ShortDebugString().c_str(), theirs.ShortDebugString().c_str());
  std::abort();
}

// Reads one varint; `bytes` receives how many bytes it took. False when malformed or cut short.
bool Varint(std::string_view& in, std::uint64_t* value, int* bytes) {
  *value = 0;
  for (int i = 0; i < 10 && i < static_cast<int>(in.size()); ++i) {
    const auto b = static_cast<std::uint8_t>(in[i]);
    *value |= std::uint64_t{b & 0x7Fu} << (7 * i);
    if (b < 0x80) {
      *bytes = i + 1;
      in.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

// True when a tag or a length in `in` is written with more than five bytes: a non-minimal form that
// our decoder reads as the number it denotes and libprotobuf refuses. Sub-records are walked as well
// when `nested` says which field numbers hold one. Only called on input that our decoder accepted, so
// it can stop at the first thing it does not understand.
bool LongVarints(std::string_view in, bool nested, int depth = 0) {
  while (!in.empty()) {
    std::uint64_t tag = 0, v = 0;
    int n = 0;
    if (!Varint(in, &tag, &n)) return false;
    if (n > 5) return true;
    switch (tag & 7) {
      case 0:
        if (!Varint(in, &v, &n)) return false;
        break;
      case 1:
        if (in.size() < 8) return false;
        in.remove_prefix(8);
        break;
      case 2: {
        if (!Varint(in, &v, &n)) return false;
        if (n > 5) return true;
        if (v > in.size()) return false;
        // Any length-delimited value may be a sub-record of the RecordMessage tree; walking one that is
        // really a string only risks an extra "true", which merely skips the comparison.
        if (nested && depth < 100 && LongVarints(in.substr(0, v), nested, depth + 1)) return true;
        in.remove_prefix(v);
        break;
      }
      case 3:
      case 4:
        break;  // group bounds: their tags were checked above, their content is more tags
      case 5:
        if (in.size() < 4) return false;
        in.remove_prefix(4);
        break;
      default:
        return false;
    }
  }
  return false;
}

std::string Serialize(const google::protobuf::Message& m) {
  std::string out;
  m.SerializeToString(&out);
  return out;
}

template <typename Record>
void Check(std::string_view payload, bool nested) {
  Record ours;
  if (events::Unmarshal(payload, &ours)) {
    // Ours refused: libprotobuf may still accept (ours is stricter by design on ten-byte varints,
    // over-long tags and deep nesting), so there is nothing to compare.
    return;
  }
  const std::string wire = Serialize(ours);
  if constexpr (std::is_same_v<Record, ev::DriveModeMessage>) (void)events::DriveModeName(ours.drive_mode());

  if (!LongVarints(payload, nested)) {
    Record theirs;
    if (!theirs.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
      Fail("ours accepted what libprotobuf refused", ours, theirs);
    }
    if (Serialize(theirs) != wire) Fail("the two decoders read different records", ours, theirs);
  }

  // Re-encoded, the record reads back the same through both decoders.
  Record again;
  if (rc::Error e = events::Unmarshal(wire, &again)) Fail("ours refused its own re-encoding", ours, again);
  if (Serialize(again) != wire) Fail("re-encoding changed the record", ours, again);
  Record theirs_again;
  if (!theirs_again.ParseFromString(wire) || Serialize(theirs_again) != wire) {
    Fail("libprotobuf read the re-encoding differently", ours, theirs_again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  Check<ev::DriveModeMessage>(payload, false);
  Check<ev::RecordMessage>(payload, true);
  return 0;
}
