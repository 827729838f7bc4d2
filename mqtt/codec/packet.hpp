// mqtt/codec/packet.hpp: the MQTT 3.1.1 / 3.1 packet codec, pure functions over bytes.
// Encoders append to a caller-owned buffer (reuse it to avoid allocations); decoders read one complete
// packet and return views into its bytes. No sockets, no clocks. The client uses the client-side half;
// the fake broker of the tests uses the broker-side half.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mqtt::packet {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

enum class Type : std::uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

constexpr std::size_t kMaxRemainingLength = 268'435'455;
// The longest string a packet carries (a 16-bit length): topic names and filters, the client
// identifier, the user name and the password.
inline constexpr std::size_t kMaxStringLength = 65535;

// The fixed header at the start of `data`.
struct FixedHeader {
  std::uint8_t first_byte = 0;  // type in the high nibble, flags in the low one
  std::size_t header_size = 0;  // 2 to 5 bytes
  std::size_t remaining_length = 0;
  Type type() const { return static_cast<Type>(first_byte >> 4); }
  std::uint8_t flags() const { return first_byte & 0x0F; }
};
enum class HeaderStatus { kIncomplete, kComplete, kMalformed };
// kMalformed when the remaining length takes more than four bytes.
HeaderStatus read_fixed_header(View data, FixedHeader* header);

// Appends the remaining-length varint; `length` <= kMaxRemainingLength.
void append_remaining_length(Bytes& out, std::size_t length);

struct Connect {
  std::uint8_t level = 4;  // 4: "MQTT" (3.1.1); 3: "MQIsdp" (3.1)
  bool clean_session = true;
  std::uint16_t keep_alive = 0;
  std::string_view client_id = {};
  std::optional<std::string_view> username = {};
  std::optional<std::string_view> password = {};  // only with a user name
};
struct Connack {
  bool session_present = false;
  std::uint8_t return_code = 0;
};
struct Publish {
  std::string_view topic = {};
  std::string_view payload = {};
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packet_id = 0;  // only for QoS 1 and 2
};
struct Subscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::pair<std::string_view, std::uint8_t>> filters = {};  // filter, requested QoS
};
struct Suback {
  std::uint16_t packet_id = 0;
  std::vector<std::uint8_t> return_codes = {};  // the granted QoS, or a refusal: kSubackFailure and up
};
inline constexpr std::uint8_t kSubackFailure = 0x80;
struct Unsubscribe {
  std::uint16_t packet_id = 0;
  std::vector<std::string_view> filters = {};
};
struct Unsuback {
  std::uint16_t packet_id = 0;
};
// PUBACK, PUBREC, PUBREL or PUBCOMP: a packet identifier and nothing else. Both sides send and receive
// all four (PUBREL with the header flags 0b0010, the others with 0).
struct Ack {
  Type type = Type::kPuback;
  std::uint16_t packet_id = 0;
};

// Client side: what the client writes.
void encode_connect(const Connect& p, Bytes& out);
// Fixed header, topic and packet identifier of a PUBLISH; the payload follows in a gathered write, so
// it is never copied.
void encode_publish_head(const Publish& p, Bytes& out);
void encode_subscribe(const Subscribe& p, Bytes& out);
void encode_unsubscribe(const Unsubscribe& p, Bytes& out);
void encode_pingreq(Bytes& out);
void encode_disconnect(Bytes& out);

// Both sides: the acknowledgements of QoS 1 and 2. ack_bytes is the packet in a fixed array, for a
// writer that must not allocate; decode_ack refuses another type, wrong flags, a body other than two
// bytes and packet identifier 0.
std::array<std::uint8_t, 4> ack_bytes(const Ack& p);
void encode_ack(const Ack& p, Bytes& out);
std::optional<Ack> decode_ack(const FixedHeader& h, View body);

// Client side: what the broker sends. `body` is the remaining bytes after the fixed header; each
// returns nullopt for a malformed packet (a SUBACK or UNSUBACK with packet identifier 0 among them).
// Views point into `body`.
std::optional<Connack> decode_connack(const FixedHeader& h, View body);
std::optional<Publish> decode_publish(const FixedHeader& h, View body);
std::optional<Suback> decode_suback(const FixedHeader& h, View body);
std::optional<Unsuback> decode_unsuback(const FixedHeader& h, View body);
bool decode_pingresp(const FixedHeader& h, View body);

// Broker side, for the fake broker of the tests and for symmetry checks.
void encode_connack(const Connack& p, Bytes& out);
void encode_publish(const Publish& p, Bytes& out);  // head and payload
void encode_suback(const Suback& p, Bytes& out);
void encode_unsuback(const Unsuback& p, Bytes& out);
void encode_pingresp(Bytes& out);
struct ConnectView {
  std::string_view protocol_name;
  std::uint8_t level = 0;
  std::uint8_t flags = 0;
  std::uint16_t keep_alive = 0;
  std::string_view client_id;
  std::optional<std::string_view> will_topic, will_message, username, password;
};
std::optional<ConnectView> decode_connect(const FixedHeader& h, View body);
std::optional<Subscribe> decode_subscribe(const FixedHeader& h, View body);
std::optional<Unsubscribe> decode_unsubscribe(const FixedHeader& h, View body);

}  // namespace mqtt::packet
