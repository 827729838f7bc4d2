/*
 * Holds the packet encoders and decoders to hand-written bytes, so neither side is tested merely
 * against the other. Encoding cases append to a buffer that is compared byte for byte; decoding
 * cases go through decode_to_text, which reads the fixed header, picks the decoder by packet type
 * and flattens the result to one line of text. Three packets are shared by both tables, which pins
 * encoder and decoder to the same bytes. Two further tests check that decoded PUBLISH fields point
 * into the input, and that the remaining length survives at the boundaries of its encoding.
 */
#include "mqtt/codec/packet.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

namespace pk = mqtt::packet;
using pk::Bytes;

// Packets that appear in both directions: what our client writes and what the fake broker reads.
const Bytes kConnect31WithUser = {
    0x10, 0x14,                                // CONNECT, remaining length 20
    0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p',  // protocol name
    0x03,                                      // level 3
    0xc2,                                      // flags: user name, password, clean session
    0x00, 0x1e,                                // keep alive 30
    0x00, 0x00,                                // client id ""
    0x00, 0x01, 'u',                           // user name
    0x00, 0x01, 'p',                           // password
};
// Remaining length 8 is 2 for the packet id, 2 + 3 for the length-prefixed filter and 1 for its
// QoS. Both tables use these bytes, so a change here has to suit the encoder and the decoder text
// alike.
const Bytes kSubscribe = {
    0x82, 0x08,                       // SUBSCRIBE, remaining length 8
    0x00, 0x01,                       // packet id 1
    0x00, 0x03, 'a', '/', 'b', 0x00,  // filter "a/b", QoS 0
};
// Filters carry no QoS byte here, unlike in SUBSCRIBE: 2 for the id, 2 + 1 for "a" and 2 + 3 for
// "b/c" make 10. The two filters differ in length, so swapping them would show.
const Bytes kUnsubscribe = {
    0xa2, 0x0a,                 // UNSUBSCRIBE, remaining length 10
    0x00, 0x02,                 // packet id 2
    0x00, 0x01, 'a',            // filter "a"
    0x00, 0x03, 'b', '/', 'c',  // filter "b/c"
};

// A case passes only if the encoder's output matches completely, length included; a correct prefix
// with extra bytes behind it fails.
TEST(PacketEncode, EveryPacketKind) {
  // 123 is chosen so that the topic's 2 + 3 bytes bring the remaining length to 128, the first
  // value that needs a second length byte. One lambda captures the string by reference, so it has
  // to outlive the loop that runs the cases.
  const std::string payload123(123, 'x');
  struct Case {
    const char* name;
    // A callable rather than a packet value, because the encoders take different argument types
    // and some take no packet at all.
    std::function<void(Bytes&)> encode;
    // The expected bytes of the packet alone, without the marker byte that the loop puts in front.
    Bytes want;
  };
  const Case cases[] = {
      {"CONNECT 3.1.1, clean session, no user",
       [](Bytes& out) { pk::encode_connect({.level = 4, .keep_alive = 30, .client_id = "cid"}, out); },
       {
           0x10, 0x0f,                      // CONNECT, remaining length 15
           0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
           0x04,                            // level 4
           0x02,                            // flags: clean session
           0x00, 0x1e,                      // keep alive 30
           0x00, 0x03, 'c', 'i', 'd',       // client id
       }},
      {"CONNECT 3.1 with user name and password",
       [](Bytes& out) {
         // The flags byte 0xc2 is 0x80 for the user name, 0x40 for the password and 0x02 for clean
         // session. Clean session is not set in this initializer, so the case also pins its
         // default to true. The empty client id still takes its two length bytes.
         pk::encode_connect({.level = 3, .keep_alive = 30, .client_id = "", .username = "u", .password = "p"},
                            out);
       },
       kConnect31WithUser},
      {"CONNECT password without user name sends neither",
       [](Bytes& out) {
         // The password has to vanish from both the flags and the body: 6 for the name, 1 for the
         // level, 1 for the flags, 2 for keep alive and 2 for the empty client id make 12. Keep
         // alive 0x0102 has two different bytes, so a swapped byte order would show.
         pk::encode_connect({.level = 4, .clean_session = false, .keep_alive = 0x0102, .password = "p"}, out);
       },
       {
           0x10, 0x0c,                      // CONNECT, remaining length 12
           0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
           0x04,                            // level 4
           0x00,                            // flags: none
           0x01, 0x02,                      // keep alive 258
           0x00, 0x00,                      // client id ""
       }},
      {"PUBLISH head QoS 0: remaining length counts the payload, which is not copied",
       [](Bytes& out) { pk::encode_publish_head({.topic = "a/b", .payload = "hello"}, out); },
       {
           0x30, 0x0a,                 // PUBLISH QoS 0, remaining length 10
           0x00, 0x03, 'a', '/', 'b',  // topic
       }},
      {"PUBLISH head QoS 1, dup, retain, packet id",
       [](Bytes& out) {
         // The first byte is 0x30 plus 0x08 for dup, 1 << 1 for the QoS and 0x01 for retain,
         // giving 0x3b. The length is 5 for the topic, 2 for the packet id and 5 for "hello",
         // although the payload bytes themselves are not in the output.
         pk::encode_publish_head(
             {.topic = "a/b", .payload = "hello", .qos = 1, .retain = true, .dup = true, .packet_id = 0x1234},
             out);
       },
       {
           0x3b, 0x0c,                 // PUBLISH dup QoS 1 retain, remaining length 12
           0x00, 0x03, 'a', '/', 'b',  // topic
           0x12, 0x34,                 // packet id
       }},
      {"PUBLISH head whose payload takes the length to two bytes",
       [&](Bytes& out) { pk::encode_publish_head({.topic = "a/b", .payload = payload123}, out); },
       {
           0x30, 0x80, 0x01,           // PUBLISH QoS 0, remaining length 128
           0x00, 0x03, 'a', '/', 'b',  // topic
       }},
      {"SUBSCRIBE one filter",
       [](Bytes& out) {
         pk::encode_subscribe({.packet_id = 1, .filters = {{"a/b", 0}}}, out);
       },
       kSubscribe},
      {"UNSUBSCRIBE two filters in order",
       [](Bytes& out) {
         pk::encode_unsubscribe({.packet_id = 2, .filters = {"a", "b/c"}}, out);
       },
       kUnsubscribe},
      {"PINGREQ", [](Bytes& out) { pk::encode_pingreq(out); }, {0xc0, 0x00}},
      {"DISCONNECT", [](Bytes& out) { pk::encode_disconnect(out); }, {0xe0, 0x00}},
      {"CONNACK (broker)",
       [](Bytes& out) { pk::encode_connack({.session_present = true, .return_code = 5}, out); },
       {
           0x20, 0x02,  // CONNACK, remaining length 2
           0x01,        // session present
           0x05,        // return code 5
       }},
      {"full PUBLISH (broker)",
       [](Bytes& out) { pk::encode_publish({.topic = "t", .payload = "xy", .qos = 2, .packet_id = 9}, out); },
       {
           0x34, 0x07,       // PUBLISH QoS 2, remaining length 7
           0x00, 0x01, 't',  // topic
           0x00, 0x09,       // packet id
           'x', 'y',         // payload
       }},
      {"SUBACK (broker)",
       [](Bytes& out) {
         // Return codes go out unchanged and in order, one byte for each filter, so a refusal can
         // stand beside a granted QoS.
         pk::encode_suback({.packet_id = 7, .return_codes = {0x00, 0x80}}, out);
       },
       {
           0x90, 0x04,  // SUBACK, remaining length 4
           0x00, 0x07,  // packet id 7
           0x00, 0x80,  // granted QoS 0, refused
       }},
      {"UNSUBACK (broker)",
       [](Bytes& out) { pk::encode_unsuback({.packet_id = 0x0102}, out); },
       {0xb0, 0x02, 0x01, 0x02}},
      {"PINGRESP (broker)", [](Bytes& out) { pk::encode_pingresp(out); }, {0xd0, 0x00}},
      {"PUBACK",
       [](Bytes& out) {
         pk::encode_ack({pk::Type::kPuback, 0x0102}, out);
       },
       {0x40, 0x02, 0x01, 0x02}},
      {"PUBREC",
       [](Bytes& out) {
         pk::encode_ack({pk::Type::kPubrec, 7}, out);
       },
       {0x50, 0x02, 0x00, 0x07}},
      {"PUBREL: header flags 0010",
       [](Bytes& out) {
         // PUBREL differs from the other three acknowledgements in its low header bits: 0x62,
         // where a bare type would give 0x60. The id 0xfffe checks that the high byte is not lost.
         pk::encode_ack({pk::Type::kPubrel, 0xfffe}, out);
       },
       {0x62, 0x02, 0xff, 0xfe}},
      {"PUBCOMP",
       [](Bytes& out) {
         pk::encode_ack({pk::Type::kPubcomp, 1}, out);
       },
       {0x70, 0x02, 0x00, 0x01}},
      {"PUBREL from the allocation-free form",
       [](Bytes& out) {
         // This form returns the bytes instead of appending them; copying them behind the marker
         // lets the case share the comparison below.
         const auto bytes = pk::ack_bytes({pk::Type::kPubrel, 0x1234});
         out.insert(out.end(), bytes.begin(), bytes.end());
       },
       {0x62, 0x02, 0x12, 0x34}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out = {0xee};  // encoders append: what was there stays
    c.encode(out);
    // Must stop the test here, since front() on an empty vector is undefined.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.front(), 0xee);
    // Skips the marker and compares the whole rest, so missing and surplus bytes both fail.
    EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.want);
  }
}

// Gives two lower-case digits with the leading zero kept, so 0x0e becomes "0e": the high half, 0,
// picks the first digit and the low half, 14, the second.
std::string hex(std::uint8_t v) {
  static const char digits[] = "0123456789abcdef";
  return {digits[v >> 4], digits[v & 0xf]};
}

// One line per decoded packet, so that the decode table compares a single text per case.
std::string decode_to_text(const Bytes& bytes) {
  pk::FixedHeader h;
  // Header problems get texts of their own, which lets a case tell a bad or unfinished header from
  // a body that its decoder refuses, plain "malformed".
  switch (pk::read_fixed_header(bytes, &h)) {
    case pk::HeaderStatus::kIncomplete:
      return "incomplete";
    case pk::HeaderStatus::kMalformed:
      return "malformed header";
    case pk::HeaderStatus::kComplete:
      break;
  }
  // A complete status speaks for the header only. The view therefore runs to the end of the input,
  // whatever the remaining length says, and each decoder gets the header along with it.
  const pk::View body = pk::View(bytes).subspan(h.header_size);
  std::string s;
  switch (h.type()) {
    case pk::Type::kConnack: {
      auto p = pk::decode_connack(h, body);
      if (!p) return "malformed";
      return "CONNACK sp=" + std::to_string(p->session_present) + " rc=" + std::to_string(p->return_code);
    }
    case pk::Type::kPublish: {
      auto p = pk::decode_publish(h, body);
      if (!p) return "malformed";
      // The flags print as 0 or 1, and a QoS 0 packet, which has no packet id on the wire, shows
      // id=0. Topic and payload are copied into the text, so the result does not depend on the
      // input staying alive.
      return "PUBLISH qos=" + std::to_string(p->qos) + " dup=" + std::to_string(p->dup) +
             " retain=" + std::to_string(p->retain) + " id=" + std::to_string(p->packet_id) +
             " topic=" + std::string(p->topic) + " payload=" + std::string(p->payload);
    }
    case pk::Type::kSuback: {
      auto p = pk::decode_suback(h, body);
      if (!p) return "malformed";
      s = "SUBACK id=" + std::to_string(p->packet_id) + " codes=";
      // A comma follows each code, the last one too: 0x00 and 0x80 give "00,80,". The expected
      // texts in the table rely on that.
      for (auto code : p->return_codes) s += hex(code) + ",";
      return s;
    }
    case pk::Type::kUnsuback: {
      auto p = pk::decode_unsuback(h, body);
      if (!p) return "malformed";
      return "UNSUBACK id=" + std::to_string(p->packet_id);
    }
    case pk::Type::kPingresp:
      return pk::decode_pingresp(h, body) ? "PINGRESP" : "malformed";
    case pk::Type::kPuback:
    case pk::Type::kPubrec:
    case pk::Type::kPubrel:
    case pk::Type::kPubcomp: {
      auto p = pk::decode_ack(h, body);
      if (!p) return "malformed";
      // Indexed by distance from PUBACK, so the order here must match the enum and the four values
      // must be consecutive; PUBREL lies two places on and picks index 2.
      static const char* const names[] = {"PUBACK", "PUBREC", "PUBREL", "PUBCOMP"};
      return names[static_cast<int>(p->type) - static_cast<int>(pk::Type::kPuback)] + std::string(" id=") +
             std::to_string(p->packet_id);
    }
    case pk::Type::kConnect: {
      auto p = pk::decode_connect(h, body);
      if (!p) return "malformed";
      s = "CONNECT " + std::string(p->protocol_name) + "/" + std::to_string(p->level) +
          " flags=" + hex(p->flags) + " keepalive=" + std::to_string(p->keep_alive) +
          " id=" + std::string(p->client_id);
      // The message is dereferenced on the strength of the topic alone, so the decoder has to set
      // both or neither. An empty message still prints, as in "will=w:", which sets it apart from
      // having no will.
      if (p->will_topic) s += " will=" + std::string(*p->will_topic) + ":" + std::string(*p->will_message);
      // Tests for presence, not for emptiness: an empty user name would print " user=", an absent
      // one nothing.
      if (p->username) s += " user=" + std::string(*p->username);
      if (p->password) s += " password=" + std::string(*p->password);
      return s;
    }
    case pk::Type::kSubscribe: {
      auto p = pk::decode_subscribe(h, body);
      if (!p) return "malformed";
      s = "SUBSCRIBE id=" + std::to_string(p->packet_id);
      for (auto [f, qos] : p->filters) s += " " + std::string(f) + ":" + std::to_string(qos);
      return s;
    }
    case pk::Type::kUnsubscribe: {
      auto p = pk::decode_unsubscribe(h, body);
      if (!p) return "malformed";
      s = "UNSUBSCRIBE id=" + std::to_string(p->packet_id);
      for (auto f : p->filters) s += " " + std::string(f);
      return s;
    }
    default:
      // Reached by packet types without a case above, such as PINGREQ and DISCONNECT, which this
      // suite only encodes.
      return "no decoder";
  }
}

// Each input goes through the header reader and its decoder, then valid packets are cut at each
// shorter body length and decoded again.
TEST(PacketDecode, EveryPacketKindAndMalformedInput) {
  struct Case {
    const char* name;
    Bytes input;
    std::string want;
  };
  // Malformed entries mostly sit one step from a valid one: 0x36 sets both QoS bits of a PUBLISH,
  // 0x42 in a CONNECT sets the password flag without 0x80 for the user name. For SUBACK, 0x03 and
  // 0x7f mark the two ends of the refused range, while 0x80 and above decode.
  const Case cases[] = {
      {"CONNACK accepted", {0x20, 0x02, 0x00, 0x00}, "CONNACK sp=0 rc=0"},
      {"CONNACK session present, refused", {0x20, 0x02, 0x01, 0x05}, "CONNACK sp=1 rc=5"},
      {"CONNACK remaining length 3", {0x20, 0x03, 0x00, 0x00, 0x00}, "malformed"},
      {"CONNACK remaining length 1", {0x20, 0x01, 0x00}, "malformed"},
      {"CONNACK reserved acknowledge flag", {0x20, 0x02, 0x02, 0x00}, "malformed"},
      {"CONNACK reserved header flag", {0x21, 0x02, 0x00, 0x00}, "malformed"},

      {"PUBLISH QoS 0 retained",
       {
           0x31, 0x0a,                 // PUBLISH QoS 0 retain, remaining length 10
           0x00, 0x03, 'a', '/', 'b',  // topic
           'h', 'e', 'l', 'l', 'o',    // payload
       },
       "PUBLISH qos=0 dup=0 retain=1 id=0 topic=a/b payload=hello"},
      {"PUBLISH QoS 1 dup with packet id",
       {
           0x3a, 0x07,       // PUBLISH dup QoS 1, remaining length 7
           0x00, 0x01, 't',  // topic
           0x12, 0x34,       // packet id
           'x', 'y',         // payload
       },
       "PUBLISH qos=1 dup=1 retain=0 id=4660 topic=t payload=xy"},
      {"PUBLISH QoS 2, empty payload",
       {0x34, 0x05, 0x00, 0x01, 't', 0x00, 0x01},
       "PUBLISH qos=2 dup=0 retain=0 id=1 topic=t payload="},
      {"PUBLISH topic length past the end", {0x30, 0x04, 0x00, 0x05, 'a', 'b'}, "malformed"},
      {"PUBLISH topic length cut in half", {0x30, 0x01, 0x00}, "malformed"},
      {"PUBLISH QoS 3", {0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}, "malformed"},
      {"PUBLISH QoS 1 without packet id", {0x32, 0x03, 0x00, 0x01, 't'}, "malformed"},
      {"PUBLISH QoS 1 with packet id 0", {0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}, "malformed"},

      {"SUBACK granted and refused", {0x90, 0x04, 0x00, 0x07, 0x00, 0x80}, "SUBACK id=7 codes=00,80,"},
      {"SUBACK without return code", {0x90, 0x02, 0x00, 0x07}, "malformed"},
      {"SUBACK failure reasons of MQTT 5", {0x90, 0x04, 0x00, 0x07, 0x87, 0xff}, "SUBACK id=7 codes=87,ff,"},
      {"SUBACK reserved return code", {0x90, 0x03, 0x00, 0x07, 0x03}, "malformed"},
      {"SUBACK highest reserved return code", {0x90, 0x03, 0x00, 0x07, 0x7f}, "malformed"},
      {"SUBACK reserved header flag", {0x92, 0x03, 0x00, 0x07, 0x00}, "malformed"},
      {"UNSUBACK", {0xb0, 0x02, 0x01, 0x02}, "UNSUBACK id=258"},
      {"UNSUBACK remaining length 3", {0xb0, 0x03, 0x00, 0x01, 0x00}, "malformed"},
      {"SUBACK with packet id 0", {0x90, 0x03, 0x00, 0x00, 0x00}, "malformed"},
      {"UNSUBACK with packet id 0", {0xb0, 0x02, 0x00, 0x00}, "malformed"},
      {"PUBACK", {0x40, 0x02, 0x00, 0x07}, "PUBACK id=7"},
      {"PUBREC", {0x50, 0x02, 0x01, 0x00}, "PUBREC id=256"},
      {"PUBREL", {0x62, 0x02, 0xff, 0xff}, "PUBREL id=65535"},
      {"PUBCOMP", {0x70, 0x02, 0x00, 0x01}, "PUBCOMP id=1"},
      {"PUBACK with packet id 0", {0x40, 0x02, 0x00, 0x00}, "malformed"},
      {"PUBACK with a third byte", {0x40, 0x03, 0x00, 0x07, 0x00}, "malformed"},
      {"PUBACK cut to one byte", {0x40, 0x01, 0x00}, "malformed"},
      {"PUBACK with header flags 0010", {0x42, 0x02, 0x00, 0x07}, "malformed"},
      {"PUBREL with header flags 0000", {0x60, 0x02, 0x00, 0x07}, "malformed"},
      {"PUBCOMP with header flags 0010", {0x72, 0x02, 0x00, 0x07}, "malformed"},
      {"PINGRESP", {0xd0, 0x00}, "PINGRESP"},
      {"PINGRESP with a body", {0xd0, 0x01, 0x00}, "malformed"},

      {"CONNECT 3.1 with user name and password (broker)", kConnect31WithUser,
       "CONNECT MQIsdp/3 flags=c2 keepalive=30 id= user=u password=p"},
      {"CONNECT with will (broker)",
       {
           0x10, 0x12,                      // CONNECT, remaining length 18
           0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
           0x04,                            // level 4
           0x0e,                            // flags: will QoS 1, will, clean session
           0x00, 0x00,                      // keep alive 0
           0x00, 0x01, 'c',                 // client id
           0x00, 0x01, 'w',                 // will topic
           0x00, 0x00,                      // will message ""
       },
       "CONNECT MQTT/4 flags=0e keepalive=0 id=c will=w:"},
      {"CONNECT password flag without user name (broker)",
       {0x10, 0x0f, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x42, 0x00, 0x1e, 0x00, 0x00, 0x00, 0x01, 'p'},
       "malformed"},
      {"CONNECT client id past the end (broker)",
       {0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x1e, 0x00, 0x05},
       "malformed"},
      {"CONNECT trailing bytes (broker)",
       {0x10, 0x0d, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x02, 0x00, 0x1e, 0x00, 0x00, 0xff},
       "malformed"},
      {"SUBSCRIBE (broker)", kSubscribe, "SUBSCRIBE id=1 a/b:0"},
      {"SUBSCRIBE header flags 0 (broker)", {0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00}, "malformed"},
      {"SUBSCRIBE without filter (broker)", {0x82, 0x02, 0x00, 0x01}, "malformed"},
      {"SUBSCRIBE requested QoS 3 (broker)", {0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x03}, "malformed"},
      {"UNSUBSCRIBE (broker)", kUnsubscribe, "UNSUBSCRIBE id=2 a b/c"},
      {"UNSUBSCRIBE without filter (broker)", {0xa2, 0x02, 0x00, 0x02}, "malformed"},

      {"remaining length of five bytes", {0x30, 0xff, 0xff, 0xff, 0xff, 0x01}, "malformed header"},
      {"remaining length not finished", {0x30, 0xff, 0xff}, "incomplete"},
      {"first byte only", {0x30}, "incomplete"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_to_text(c.input), c.want);

    // The same packet cut short, with a remaining length that says so, never decodes to the same
    // fields: the decoders read only what the remaining length covers.
    if (c.want.starts_with("malformed") || c.want == "incomplete") continue;
    pk::FixedHeader h;
    // The loop below takes its bounds and offsets from this header, so it must not run on an
    // unfilled one.
    ASSERT_EQ(pk::read_fixed_header(c.input, &h), pk::HeaderStatus::kComplete);
    // Stops before the full length, which would of course decode to the same text. A packet
    // without a body, such as PINGRESP, makes no cuts.
    for (std::size_t n = 0; n < h.remaining_length; ++n) {
      // Keeping the first byte leaves type and flags as they were, so only the length and the
      // missing tail can change the outcome.
      Bytes cut = {c.input[0]};
      pk::append_remaining_length(cut, n);
      // Offsets start at the original header's size, since the cut packet's own header is written
      // afresh and its length may differ.
      cut.insert(cut.end(), c.input.begin() + h.header_size, c.input.begin() + h.header_size + n);
      // Asks for a different text rather than for "malformed", because some cuts are valid
      // packets: the retained "hello" PUBLISH cut to 9 bytes decodes with payload "hell", and a
      // SUBACK may just lose its last code.
      EXPECT_NE(decode_to_text(cut), c.want) << "cut to " << n << " bytes";
    }
  }
}

// Guards against copying: the decoded fields must point at the packet's own memory, which also
// means that the packet has to outlive them.
TEST(PacketDecode, PublishFieldsAreViewsIntoTheBody) {
  const Bytes packet = {0x30, 0x05, 0x00, 0x01, 't', 'x', 'y'};
  pk::FixedHeader h;
  ASSERT_EQ(pk::read_fixed_header(packet, &h), pk::HeaderStatus::kComplete);
  const pk::View body = pk::View(packet).subspan(h.header_size);
  auto p = pk::decode_publish(h, body);
  ASSERT_TRUE(p);
  const auto* begin = reinterpret_cast<const char*>(body.data());
  // Compares addresses, not text. The topic starts behind its 2 length bytes, and with one
  // character of topic and no packet id at QoS 0 the payload follows at offset 3.
  EXPECT_EQ(p->topic.data(), begin + 2);
  EXPECT_EQ(p->payload.data(), begin + 3);
}

// Each length byte carries 7 bits, lowest group first, with 0x80 set while more follow. So 128 is
// 0x80 0x01, or 0 + 1 * 128, and 16384 is 0x80 0x80 0x01. The cases take both sides of each step
// to a longer encoding, and the maximum.
TEST(PacketRemainingLength, BoundariesBothWays) {
  struct Case {
    std::size_t length;
    Bytes encoded;
  };
  const Case cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {16383, {0xff, 0x7f}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xff, 0xff, 0x7f}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {pk::kMaxRemainingLength, {0xff, 0xff, 0xff, 0x7f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    Bytes out;
    pk::append_remaining_length(out, c.length);
    EXPECT_EQ(out, c.encoded);

    Bytes packet = {0x30};
    packet.insert(packet.end(), c.encoded.begin(), c.encoded.end());
    packet.push_back(0x55);  // first body byte: not part of the header
    pk::FixedHeader h;
    // Complete is expected although only one body byte is there, even where the length announces
    // millions: the reader judges the header alone.
    ASSERT_EQ(pk::read_fixed_header(packet, &h), pk::HeaderStatus::kComplete);
    EXPECT_EQ(h.remaining_length, c.length);
    // The type byte plus the length bytes, hence 2 for length 127 and 3 for length 128.
    EXPECT_EQ(h.header_size, 1 + c.encoded.size());
    EXPECT_EQ(h.type(), pk::Type::kPublish);
    // Every shorter prefix asks for more bytes rather than guessing.
    for (std::size_t n = 0; n < h.header_size; ++n) {
      // Starts with an empty view. The longest prefix lacks just the last length byte, for
      // instance 0x30 0x80 for length 128, where the set high bit still promises another.
      EXPECT_EQ(pk::read_fixed_header(pk::View(packet).first(n), &h), pk::HeaderStatus::kIncomplete) << n;
    }
  }
}

}  // namespace
