// Fuzzes the MQTT packet decoders the way the client meets them: a byte stream from the broker that
// arrives in pieces of any size. The stream is cut into packets with read_fixed_header, each body is
// handed to the decoder of its type in a buffer of exactly its size (so a read past it is caught), and
// whatever decodes must re-encode to the bytes it came from. Malformed input must only be refused.
//
// Input layout: a sequence of [n][n bytes] chunks, n being one byte; the chunks concatenated are the
// stream, and their sizes are the pieces in which it arrives.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mqtt/codec/packet.hpp"

namespace {

namespace pkt = mqtt::packet;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// `encoded` must equal the packet as it came, except that a remaining length written with more bytes
// than needed comes back in its shortest form.
void ExpectSame(const pkt::Bytes& encoded, const pkt::FixedHeader& h, const pkt::Bytes& packet,
                const char* what) {
  pkt::Bytes head;
  head.push_back(h.first_byte);
  pkt::append_remaining_length(head, h.remaining_length);
  pkt::Bytes want = head;
  want.insert(want.end(), packet.begin() + static_cast<std::ptrdiff_t>(h.header_size), packet.end());
  if (encoded != want) Fail(what);
}

// One complete packet: `packet` holds its fixed header and body, nothing more.
void DecodeOne(const pkt::FixedHeader& h, const pkt::Bytes& packet) {
  // The body in its own allocation of exactly its size.
  const pkt::Bytes body(packet.begin() + static_cast<std::ptrdiff_t>(h.header_size), packet.end());
  const pkt::View view(body.data(), body.size());
  pkt::Bytes out;
  switch (h.type()) {
    case pkt::Type::kConnack:
      if (auto p = pkt::decode_connack(h, view)) {
        pkt::encode_connack(*p, out);
        ExpectSame(out, h, packet, "CONNACK does not re-encode to its bytes");
      }
      break;
    case pkt::Type::kPublish:
      if (auto p = pkt::decode_publish(h, view)) {
        if (p->qos > 2) Fail("PUBLISH with QoS 3 accepted");
        if (p->qos > 0 && p->packet_id == 0) Fail("PUBLISH with QoS > 0 and packet identifier 0 accepted");
        pkt::encode_publish(*p, out);
        ExpectSame(out, h, packet, "PUBLISH does not re-encode to its bytes");
        // The gathered form the client writes: head, then the payload as it is.
        pkt::Bytes gathered;
        pkt::encode_publish_head(*p, gathered);
        gathered.insert(gathered.end(), p->payload.begin(), p->payload.end());
        if (gathered != out) Fail("PUBLISH head and payload differ from the whole packet");
      }
      break;
    case pkt::Type::kSuback:
      if (auto p = pkt::decode_suback(h, view)) {
        if (p->packet_id == 0) Fail("SUBACK with packet identifier 0 accepted");
        pkt::encode_suback(*p, out);
        ExpectSame(out, h, packet, "SUBACK does not re-encode to its bytes");
      }
      break;
    case pkt::Type::kUnsuback:
      if (auto p = pkt::decode_unsuback(h, view)) {
        if (p->packet_id == 0) Fail("UNSUBACK with packet identifier 0 accepted");
        pkt::encode_unsuback(*p, out);
        ExpectSame(out, h, packet, "UNSUBACK does not re-encode to its bytes");
      }
      break;
    case pkt::Type::kPuback:
    case pkt::Type::kPubrec:
    case pkt::Type::kPubrel:
    case pkt::Type::kPubcomp:
      if (auto p = pkt::decode_ack(h, view)) {
        if (p->packet_id == 0) Fail("acknowledgement with packet identifier 0 accepted");
        pkt::encode_ack(*p, out);
        ExpectSame(out, h, packet, "acknowledgement does not re-encode to its bytes");
      }
      break;
    case pkt::Type::kPingresp:
      if (pkt::decode_pingresp(h, view)) {
        pkt::encode_pingresp(out);
        ExpectSame(out, h, packet, "PINGRESP does not re-encode to its bytes");
      }
      break;
    // What a client sends, read by the test broker: refused or accepted, never a crash.
    case pkt::Type::kConnect:
      (void)pkt::decode_connect(h, view);
      break;
    case pkt::Type::kSubscribe:
      if (auto p = pkt::decode_subscribe(h, view)) {
        pkt::encode_subscribe(*p, out);
        ExpectSame(out, h, packet, "SUBSCRIBE does not re-encode to its bytes");
      }
      break;
    case pkt::Type::kUnsubscribe:
      if (auto p = pkt::decode_unsubscribe(h, view)) {
        pkt::encode_unsubscribe(*p, out);
        ExpectSame(out, h, packet, "UNSUBSCRIBE does not re-encode to its bytes");
      }
      break;
    default:
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pkt::Bytes stream;  // received but not yet consumed
  std::size_t pos = 0;
  while (pos < size) {
    const std::size_t n = data[pos++];
    const std::size_t take = n < size - pos ? n : size - pos;
    stream.insert(stream.end(), data + pos, data + pos + take);
    pos += take;

    // Consume every packet that is complete now; keep the rest for the next piece.
    for (;;) {
      pkt::FixedHeader h;
      const pkt::HeaderStatus status = pkt::read_fixed_header(pkt::View(stream.data(), stream.size()), &h);
      if (status == pkt::HeaderStatus::kMalformed) return 0;  // the client drops the connection
      if (status == pkt::HeaderStatus::kIncomplete) break;
      if (h.header_size < 2 || h.header_size > 5) Fail("fixed header of impossible size");
      if (h.remaining_length > pkt::kMaxRemainingLength) Fail("remaining length above the maximum");
      if (stream.size() - h.header_size < h.remaining_length) break;
      const auto end = stream.begin() + static_cast<std::ptrdiff_t>(h.header_size + h.remaining_length);
      const pkt::Bytes packet(stream.begin(), end);
      stream.erase(stream.begin(), end);
      DecodeOne(h, packet);
    }
  }
  return 0;
}
