/*
 * Turns MQTT control packets into bytes and back, for both the client's and the server's side of
 * the exchange. Encoders append to the caller's buffer and work out the remaining length before
 * they write the body, so the size sums must match what is appended. For decoding,
 * read_fixed_header() comes first; its header and the complete body then go to the decoder for
 * that type, which returns nothing when the packet breaks a rule it checks. Decoded strings are
 * views into the body, so the body must outlive them.
 */
#include "mqtt/codec/packet.hpp"

#include <algorithm>
#include <cassert>

namespace mqtt::packet {

namespace {

// The bits of the CONNECT flags byte; they also say which optional fields follow in the body.
constexpr std::uint8_t kConnectUserName = 0x80;
constexpr std::uint8_t kConnectPassword = 0x40;
constexpr std::uint8_t kConnectWillRetain = 0x20;
// Two bits wide, so decode_connect shifts it down by 3: 0x10 gives QoS 2.
constexpr std::uint8_t kConnectWillQos = 0x18;
constexpr std::uint8_t kConnectWill = 0x04;
constexpr std::uint8_t kConnectCleanSession = 0x02;
constexpr std::uint8_t kConnectReserved = 0x01;

// The type takes the high four bits and the flags the low four: SUBSCRIBE, type 8, with flags 0x02
// gives 0x82.
std::uint8_t first_byte(Type t, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(t) << 4 | flags);
}

// MQTT sends 16-bit numbers with the high byte first: 0x1234 goes out as 0x12, 0x34.
void append_u16(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

// Strings longer than a 16-bit length can say are the caller's error (the client rejects such topics
// before encoding); they are cut so that the packet at least stays well-formed.
void append_string(Bytes& out, std::string_view s) {
  assert(s.size() <= kMaxStringLength);
  if (s.size() > kMaxStringLength) s = s.substr(0, kMaxStringLength);
  append_u16(out, static_cast<std::uint16_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

// What append_string will write, with the same cut: "abc" takes 5 bytes. If the two disagreed, the
// remaining length would be wrong and the receiver would lose the packet boundary.
std::size_t string_size(std::string_view s) { return 2 + std::min(s.size(), kMaxStringLength); }

void append_fixed(Bytes& out, std::uint8_t first, std::size_t remaining) {
  out.push_back(first);
  append_remaining_length(out, remaining);
}

// Reads the fields of one packet body in order; every read fails once the body is exhausted.
class Reader {
 public:
  explicit Reader(View body) : data_(body) {}

  bool u8(std::uint8_t& v) {
    if (pos_ + 1 > data_.size()) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (pos_ + 2 > data_.size()) return false;
    v = static_cast<std::uint16_t>(data_[pos_] << 8 | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  // A 16-bit length, then that many bytes, returned as a view without a copy. When the bytes are
  // too few the length has already been consumed, so after a failure the caller must give up the
  // packet.
  bool string(std::string_view& s) {
    std::uint16_t n = 0;
    if (!u16(n) || pos_ + n > data_.size()) return false;
    s = std::string_view(reinterpret_cast<const char*>(data_.data() + pos_), n);
    pos_ += n;
    return true;
  }
  // Takes whatever is left, possibly nothing, and so cannot fail; it suits only the last field of
  // a body.
  std::string_view rest() {
    std::string_view s(reinterpret_cast<const char*>(data_.data() + pos_), data_.size() - pos_);
    pos_ = data_.size();
    return s;
  }
  bool done() const { return pos_ == data_.size(); }

 private:
  View data_;
  // Never passes data_.size(), which keeps the subtraction in rest() from wrapping around.
  std::size_t pos_ = 0;
};

// The header must be the one read for this body, of the expected type and with the flags the standard
// fixes for that type.
bool header_is(const FixedHeader& h, View body, Type type, std::uint8_t flags) {
  return h.type() == type && h.flags() == flags && h.remaining_length == body.size();
}

// Used for both encoding and decoding, so that the two agree that PUBREL alone among the acks
// carries 0x02.
std::uint8_t ack_flags(Type t) { return t == Type::kPubrel ? 0x02 : 0x00; }

bool is_ack(Type t) {
  return t == Type::kPuback || t == Type::kPubrec || t == Type::kPubrel || t == Type::kPubcomp;
}

}  // namespace

// Reads the type byte and a length of one to four bytes, seven bits in each, lowest first; the
// high bit says that another follows. 0xC1 0x02 gives 65 + 2 * 128 = 321. The header is filled in
// only on kComplete, and that says nothing about whether the body has arrived. On kIncomplete the
// caller tries again from the same first byte with more data.
HeaderStatus read_fixed_header(View data, FixedHeader* header) {
  if (data.empty()) return HeaderStatus::kIncomplete;
  std::size_t length = 0;
  for (std::size_t i = 1; i <= 4; ++i) {
    if (i >= data.size()) return HeaderStatus::kIncomplete;
    const std::uint8_t b = data[i];
    length |= static_cast<std::size_t>(b & 0x7F) << (7 * (i - 1));
    if ((b & 0x80) == 0) {
      header->first_byte = data[0];
      header->header_size = i + 1;
      header->remaining_length = length;
      return HeaderStatus::kComplete;
    }
  }
  // The fourth length byte still announced another, which MQTT does not allow; more data cannot
  // mend this.
  return HeaderStatus::kMalformed;
}

void append_remaining_length(Bytes& out, std::size_t length) {
  assert(length <= kMaxRemainingLength);
  // The body runs at least once, because a length of 0 still needs its one byte. 321 goes out as
  // 0xC1 0x02, the reverse of read_fixed_header().
  do {
    std::uint8_t b = length & 0x7F;
    length >>= 7;
    if (length > 0) b |= 0x80;
    out.push_back(b);
  } while (length > 0);
}

void encode_connect(const Connect& p, Bytes& out) {
  // Protocol level 3 goes with the older name; a server checks name and level together.
  const std::string_view name = p.level == 3 ? "MQIsdp" : "MQTT";
  const bool with_user = p.username.has_value();
  // MQTT 3.1.1 forbids a password without a user name, so a password alone is left out, from the
  // flags as well as from the body.
  const bool with_password = with_user && p.password.has_value();
  std::uint8_t flags = 0;
  if (p.clean_session) flags |= kConnectCleanSession;
  if (with_user) flags |= kConnectUserName;
  if (with_password) flags |= kConnectPassword;

  // Name, level, flags, keep-alive and client id. With "MQTT" and the client id "ab" that is 6 + 1
  // + 1 + 2 + 4 = 14.
  std::size_t remaining = string_size(name) + 1 + 1 + 2 + string_size(p.client_id);
  if (with_user) remaining += string_size(*p.username);
  if (with_password) remaining += string_size(*p.password);

  append_fixed(out, first_byte(Type::kConnect), remaining);
  append_string(out, name);
  out.push_back(p.level);
  out.push_back(flags);
  append_u16(out, p.keep_alive);
  append_string(out, p.client_id);
  if (with_user) append_string(out, *p.username);
  if (with_password) append_string(out, *p.password);
}

// Appends everything before the payload. The remaining length already counts the payload, so
// exactly p.payload.size() bytes must follow on the connection. Topic "a/b", QoS 1 and 10 payload
// bytes give 2 + 3 + 2 + 10 = 17 as the length and a head of 9 bytes.
void encode_publish_head(const Publish& p, Bytes& out) {
  assert(p.qos <= 2);
  std::uint8_t flags = static_cast<std::uint8_t>((p.qos & 0x03) << 1);
  if (p.dup) flags |= 0x08;
  if (p.retain) flags |= 0x01;
  // Cut to what the 16-bit length can express, before the sizes are summed, so that length and
  // contents agree.
  const std::string_view topic = p.topic.substr(0, kMaxStringLength);
  // A QoS 0 PUBLISH has no packet id; a receiver would take those two bytes for payload.
  const std::size_t id_size = p.qos > 0 ? 2 : 0;
  std::size_t remaining = 2 + topic.size() + id_size + p.payload.size();
  assert(remaining <= kMaxRemainingLength);
  // Written in place after one resize: this runs for every message the service forwards.
  std::uint8_t length[4];
  std::size_t length_size = 0;
  do {
    length[length_size] = remaining & 0x7F;
    remaining >>= 7;
    if (remaining > 0) length[length_size] |= 0x80;
    ++length_size;
  } while (remaining > 0 && length_size < 4);
  const std::size_t start = out.size();
  // The exact size of the head: type byte, length bytes, topic length, topic and id. The writes
  // below fill it completely, so a field added there must be added here too.
  out.resize(start + 1 + length_size + 2 + topic.size() + id_size);
  std::uint8_t* w = out.data() + start;
  *w++ = first_byte(Type::kPublish, flags);
  w = std::copy_n(length, length_size, w);
  *w++ = static_cast<std::uint8_t>(topic.size() >> 8);
  *w++ = static_cast<std::uint8_t>(topic.size() & 0xFF);
  w = std::copy(topic.begin(), topic.end(), w);
  if (id_size > 0) {
    *w++ = static_cast<std::uint8_t>(p.packet_id >> 8);
    *w++ = static_cast<std::uint8_t>(p.packet_id & 0xFF);
  }
}

void encode_subscribe(const Subscribe& p, Bytes& out) {
  std::size_t remaining = 2;
  // Each filter costs its string and one QoS byte: a single "a/#" gives 2 + 5 + 1 = 8.
  for (const auto& [filter, qos] : p.filters) remaining += string_size(filter) + 1;
  // The standard fixes the flags 0x02 for SUBSCRIBE and UNSUBSCRIBE; a receiver must treat other
  // values as malformed.
  append_fixed(out, first_byte(Type::kSubscribe, 0x02), remaining);
  append_u16(out, p.packet_id);
  for (const auto& [filter, qos] : p.filters) {
    append_string(out, filter);
    out.push_back(qos);
  }
}

void encode_unsubscribe(const Unsubscribe& p, Bytes& out) {
  // Unlike SUBSCRIBE there is no QoS byte after a filter, so the sum has no extra 1.
  std::size_t remaining = 2;
  for (std::string_view filter : p.filters) remaining += string_size(filter);
  append_fixed(out, first_byte(Type::kUnsubscribe, 0x02), remaining);
  append_u16(out, p.packet_id);
  for (std::string_view filter : p.filters) append_string(out, filter);
}

// Two bytes in all: the type and a zero length.
void encode_pingreq(Bytes& out) { append_fixed(out, first_byte(Type::kPingreq), 0); }

void encode_disconnect(Bytes& out) { append_fixed(out, first_byte(Type::kDisconnect), 0); }

// Acks have a fixed size, so they fit an array and need no allocation; the 2 is the remaining
// length, the packet id alone.
std::array<std::uint8_t, 4> ack_bytes(const Ack& p) {
  assert(is_ack(p.type));
  return {first_byte(p.type, ack_flags(p.type)), 2, static_cast<std::uint8_t>(p.packet_id >> 8),
          static_cast<std::uint8_t>(p.packet_id & 0xFF)};
}

void encode_ack(const Ack& p, Bytes& out) {
  const auto bytes = ack_bytes(p);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Handles all four ack types, as they differ only in type and flags. The size is checked to be 2
// first, which is why the result of u16() can be ignored. Packet id 0 is refused because MQTT does
// not use it.
std::optional<Ack> decode_ack(const FixedHeader& h, View body) {
  if (!is_ack(h.type()) || !header_is(h, body, h.type(), ack_flags(h.type())) || body.size() != 2)
    return std::nullopt;
  Ack p{.type = h.type()};
  Reader(body).u16(p.packet_id);
  if (p.packet_id == 0) return std::nullopt;
  return p;
}

std::optional<Connack> decode_connack(const FixedHeader& h, View body) {
  if (!header_is(h, body, Type::kConnack, 0) || body.size() != 2) return std::nullopt;
  // Bits 7-1 of the acknowledge flags are reserved and must be 0.
  if ((body[0] & 0xFE) != 0) return std::nullopt;
  // The return code is passed on as it came: a refused connection is a valid CONNACK, not a
  // decoding failure.
  return Connack{.session_present = (body[0] & 0x01) != 0, .return_code = body[1]};
}

// Does not use header_is(), because the flags of a PUBLISH vary: they hold dup, QoS and retain.
// Flags 0x0B, for example, mean dup, QoS 1 and retain.
std::optional<Publish> decode_publish(const FixedHeader& h, View body) {
  if (h.type() != Type::kPublish || h.remaining_length != body.size()) return std::nullopt;
  Publish p;
  p.qos = (h.flags() >> 1) & 0x03;
  p.dup = (h.flags() & 0x08) != 0;
  p.retain = (h.flags() & 0x01) != 0;
  if (p.qos == 3) return std::nullopt;
  Reader r(body);
  if (!r.string(p.topic)) return std::nullopt;
  // The id is read only above QoS 0; otherwise the payload starts right after the topic.
  if (p.qos > 0 && (!r.u16(p.packet_id) || p.packet_id == 0)) return std::nullopt;
  // May be empty: a PUBLISH without payload is valid.
  p.payload = r.rest();
  return p;
}

std::optional<Suback> decode_suback(const FixedHeader& h, View body) {
  if (!header_is(h, body, Type::kSuback, 0)) return std::nullopt;
  Reader r(body);
  Suback p;
  // At least one return code must follow the packet id.
  if (!r.u16(p.packet_id) || p.packet_id == 0 || r.done()) return std::nullopt;
  // The subtraction cannot wrap, since the id's two bytes were read just before.
  p.return_codes.reserve(body.size() - 2);
  std::uint8_t code = 0;
  while (r.u8(code)) {
    // 0, 1, 2 grant a QoS and 0x80 refuses; brokers that answer with a failure reason of MQTT 5
    // (0x87 not authorised, 0x8f invalid filter, ...) still mean a refusal, so every code from 0x80 up
    // is one. 3 to 0x7f mean nothing.
    if (code > 2 && code < kSubackFailure) return std::nullopt;
    p.return_codes.push_back(code);
  }
  return p;
}

std::optional<Unsuback> decode_unsuback(const FixedHeader& h, View body) {
  if (!header_is(h, body, Type::kUnsuback, 0) || body.size() != 2) return std::nullopt;
  Unsuback p;
  Reader(body).u16(p.packet_id);
  if (p.packet_id == 0) return std::nullopt;
  return p;
}

// header_is() ties the announced length to the body, so an empty body also means a length of 0.
bool decode_pingresp(const FixedHeader& h, View body) {
  return header_is(h, body, Type::kPingresp, 0) && body.empty();
}

void encode_connack(const Connack& p, Bytes& out) {
  append_fixed(out, first_byte(Type::kConnack), 2);
  out.push_back(p.session_present ? 0x01 : 0x00);
  out.push_back(p.return_code);
}

// Copies the payload behind the head, giving one contiguous packet; the length in the head already
// covers it.
void encode_publish(const Publish& p, Bytes& out) {
  encode_publish_head(p, out);
  out.insert(out.end(), p.payload.begin(), p.payload.end());
}

void encode_suback(const Suback& p, Bytes& out) {
  // Two bytes of packet id and one for each return code.
  append_fixed(out, first_byte(Type::kSuback), 2 + p.return_codes.size());
  append_u16(out, p.packet_id);
  out.insert(out.end(), p.return_codes.begin(), p.return_codes.end());
}

void encode_unsuback(const Unsuback& p, Bytes& out) {
  append_fixed(out, first_byte(Type::kUnsuback), 2);
  append_u16(out, p.packet_id);
}

void encode_pingresp(Bytes& out) { append_fixed(out, first_byte(Type::kPingresp), 0); }

// Reads the fixed fields, checks the flags against each other, then reads the optional fields that
// the flags announce. Protocol name and level are returned without being judged, so the caller has
// to do that.
std::optional<ConnectView> decode_connect(const FixedHeader& h, View body) {
  if (!header_is(h, body, Type::kConnect, 0)) return std::nullopt;
  Reader r(body);
  ConnectView c;
  if (!r.string(c.protocol_name) || !r.u8(c.level) || !r.u8(c.flags) || !r.u16(c.keep_alive) ||
      !r.string(c.client_id)) {
    return std::nullopt;
  }
  if ((c.flags & kConnectReserved) != 0) return std::nullopt;
  const bool will = (c.flags & kConnectWill) != 0;
  const std::uint8_t will_qos = (c.flags & kConnectWillQos) >> 3;
  if (will_qos == 3) return std::nullopt;
  // Without a will, its QoS and retain bits must be 0.
  if (!will && (will_qos != 0 || (c.flags & kConnectWillRetain) != 0)) return std::nullopt;
  // 0xC2 (user name, password, clean session) passes here; 0x42, a password without a user name,
  // does not.
  if ((c.flags & kConnectPassword) != 0 && (c.flags & kConnectUserName) == 0) return std::nullopt;
  std::string_view s;
  // The order of the optional fields is fixed by the standard: will topic, will message, user
  // name, password. Reading them in another order would assign the strings to the wrong fields.
  if (will) {
    if (!r.string(s)) return std::nullopt;
    c.will_topic = s;
    if (!r.string(s)) return std::nullopt;
    c.will_message = s;
  }
  if ((c.flags & kConnectUserName) != 0) {
    if (!r.string(s)) return std::nullopt;
    c.username = s;
  }
  if ((c.flags & kConnectPassword) != 0) {
    if (!r.string(s)) return std::nullopt;
    c.password = s;
  }
  // Bytes left over mean that the flags and the body disagree.
  if (!r.done()) return std::nullopt;
  return c;
}

std::optional<Subscribe> decode_subscribe(const FixedHeader& h, View body) {
  if (!header_is(h, body, Type::kSubscribe, 0x02)) return std::nullopt;
  Reader r(body);
  Subscribe p;
  // A SUBSCRIBE without a filter is refused here, so the loop below runs at least once.
  if (!r.u16(p.packet_id) || p.packet_id == 0 || r.done()) return std::nullopt;
  // Each pass consumes at least three bytes or returns, so the loop ends; a filter cut short fails
  // the whole packet.
  while (!r.done()) {
    std::string_view filter;
    std::uint8_t qos = 0;
    // The upper six bits of the requested QoS byte are reserved.
    if (!r.string(filter) || !r.u8(qos) || qos > 2) return std::nullopt;
    p.filters.emplace_back(filter, qos);
  }
  return p;
}

std::optional<Unsubscribe> decode_unsubscribe(const FixedHeader& h, View body) {
  if (!header_is(h, body, Type::kUnsubscribe, 0x02)) return std::nullopt;
  Reader r(body);
  Unsubscribe p;
  // As for SUBSCRIBE, an id of 0 or an empty filter list is refused.
  if (!r.u16(p.packet_id) || p.packet_id == 0 || r.done()) return std::nullopt;
  while (!r.done()) {
    std::string_view filter;
    if (!r.string(filter)) return std::nullopt;
    p.filters.push_back(filter);
  }
  return p;
}

}  // namespace mqtt::packet
