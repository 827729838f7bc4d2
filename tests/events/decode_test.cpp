/*
 * Feeds protobuf wire bytes to events::Unmarshal and checks the decoded record, the unknown fields
 * it kept, or the error text. Payloads come from two sources: hex strings turned into bytes by
 * FromHex, for malformed or unusual input, and libprotobuf's own serializer, for round trips.
 * UnknownHex goes the other way, from the record back to hex, so a table row can state its input
 * and its leftovers in the same notation. The tests keep their records to themselves, and a record
 * used for a second decode relies on Unmarshal clearing it first. The lookups between enumeration
 * numbers and names are checked here too.
 */
#include "events/decode.hpp"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "events/events.pb.h"

namespace {

namespace pb = google::protobuf;
namespace ev = velmora::events;

// Both texts are compared in full with the error's message, so a change of wording in the decoder
// has to be repeated here.
constexpr char kWireText[] = "proto: cannot parse invalid wire-format data";
constexpr char kUtf8Text[] = "string field contains invalid UTF-8";

// "08 01" -> the two bytes 0x08 0x01; blanks are ignored.
std::string FromHex(std::string_view hex) {
  std::string out;
  // -1 means that no first digit is waiting. A digit left without a partner at the end adds no
  // byte, so an odd count of digits silently shortens the payload.
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    // Takes digits and lower-case a to f only, with no check: an upper-case letter would come out
    // negative and spoil the byte.
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      // For "8a" the waiting digit is 8 and v is 10, which gives 8 * 16 + 10 = 138, the byte 0x8a.
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes lower-case pairs with one blank between them and none at the ends. The expected strings
// in the tables must have exactly this form, since they are compared as text.
std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, a byte such as 0xff would be negative and the
  // shift would index before the digit table.
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Base-128 encoding, lowest seven bits first, with the top bit set on each byte but the last.
// 200000 becomes c0 9a 0c: 64 + 26 * 128 + 12 * 16384. Zero still gives one byte, because the last
// push is outside the loop.
std::string Varint(std::uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>(0x80 | (v & 0x7f)));
  out.push_back(static_cast<char>(v));
  return out;
}

// The unknown fields a record kept, written back in wire form.
std::string UnknownHex(const pb::Message& m) {
  std::string bytes;
  // The fields are encoded afresh, not copied from the input, so an overlong length comes back in
  // its shortest form: the row that sends a zero length in ten bytes expects "12 00".
  m.GetReflection()->GetUnknownFields(m).SerializeToString(&bytes);
  return ToHex(bytes);
}

// A tag is the field number times 8 plus the wire type, so 08 is field 1 as a varint, 0a field 1
// with a length, and 0b and 0c open and close a group numbered 1. A declared field that arrives
// with another wire type is not an error: it is kept as unknown and the value stays as it was.
TEST(Unmarshal, DriveModePayloads) {
  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    // In rows that must fail, the mode and the unknown fields are placeholders: the loop moves on
    // before comparing them.
    std::int32_t mode;
    const char* unknown;  // the unknown fields kept, re-encoded
  };
  // The 2^32+1 row, traced: after tag 08, the bytes 81 80 80 80 10 hold 1 in the first group of
  // seven bits and 16 in the fifth, so the value is 1 + 16 * 2^28 = 2^32 + 1. The enumeration
  // keeps the low 32 bits, which are 1.
  const Case cases[] = {
      {"empty", "", true, 0, ""},
      {"user", "08 01", true, 1, ""},
      {"pilot", "08 02", true, 2, ""},
      {"invalid", "08 00", true, 0, ""},
      {"undeclared number", "08 07", true, 7, ""},
      {"last occurrence wins", "08 01 08 02", true, 2, ""},
      {"low 32 bits of 2^32+1", "08 81 80 80 80 10", true, 1, ""},
      {"minus one in ten bytes", "08 ff ff ff ff ff ff ff ff ff 01", true, -1, ""},
      {"undeclared field", "10 05", true, 0, "10 05"},
      {"field 1 length-delimited", "0a 00", true, 0, "0a 00"},
      {"field 1 fixed32", "0d 01 00 00 00", true, 0, "0d 01 00 00 00"},
      {"field 1 fixed64", "09 01 02 03 04 05 06 07 08", true, 0, "09 01 02 03 04 05 06 07 08"},
      {"empty group", "0b 0c", true, 0, "0b 0c"},
      {"nested groups", "0b 13 14 0c", true, 0, "0b 13 14 0c"},
      {"field 1 inside a group is not the field", "0b 08 01 0c", true, 0, "0b 08 01 0c"},
      {"mismatched wire type keeps the value", "08 01 0a 00", true, 1, "0a 00"},
      {"unknown between occurrences", "08 01 10 05 08 02", true, 2, "10 05"},
      {"largest field number", "fa ff ff ff 0f 00", true, 0, "fa ff ff ff 0f 00"},
      {"tag in ten bytes", "88 80 80 80 80 80 80 80 80 00 01", true, 1, ""},
      {"length in ten bytes", "12 80 80 80 80 80 80 80 80 00", true, 0, "12 00"},

      {"varint missing", "08", false, 0, ""},
      {"varint cut short", "08 80", false, 0, ""},
      {"length past end", "0a 05 01", false, 0, ""},
      {"huge length", "0a ff ff ff ff ff ff ff ff ff 01", false, 0, ""},
      // Cut to a 32-bit size_t, 2^32 + 1 would be a length of 1 that the byte after it satisfies.
      {"length 2^32 + 1 before one byte", "0a 81 80 80 80 10 01", false, 0, ""},
      {"fixed32 cut short", "0d 01", false, 0, ""},
      {"fixed64 cut short", "09 01 02 03", false, 0, ""},
      {"field number 0", "00", false, 0, ""},
      {"field number 0 length-delimited", "02 00", false, 0, ""},
      {"end group at top level", "0c", false, 0, ""},
      {"group never ends", "0b", false, 0, ""},
      {"group ends with another number", "0b 14", false, 0, ""},
      {"inner group ends with the outer number", "0b 13 0c 14", false, 0, ""},
      {"wire type 6", "0e", false, 0, ""},
      {"wire type 7", "0f", false, 0, ""},
      {"wire type 6 inside a group", "0b 0e 0c", false, 0, ""},
      {"tenth byte above 1", "08 ff ff ff ff ff ff ff ff ff 02", false, 0, ""},
      {"tenth byte above 1 inside a group", "0b 08 ff ff ff ff ff ff ff ff ff 02 0c", false, 0, ""},
      {"varint of eleven bytes", "08 80 80 80 80 80 80 80 80 80 80 00", false, 0, ""},
      {"field number 2^29", "82 80 80 80 10 00", false, 0, ""},
      {"tag above 32 bits", "88 80 80 80 10 01", false, 0, ""},
      {"fault after a good field", "08 02 08", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ev::DriveModeMessage m;
    const rc::Error err = events::Unmarshal(FromHex(c.payload), &m);
    // A failed decode is judged by its error alone; what it leaves in the record is not pinned
    // down.
    if (!c.ok) {
      EXPECT_TRUE(err.failed());
      EXPECT_EQ(err.message(), kWireText);
      continue;
    }
    ASSERT_FALSE(err.failed()) << err.message();
    // The cast lets numbers without a declared enumerator, such as 7 and -1, be compared as plain
    // integers.
    EXPECT_EQ(static_cast<std::int32_t>(m.drive_mode()), c.mode);
    EXPECT_EQ(UnknownHex(m), c.unknown);
  }
}

// The first payload leaves mode 2 and unknown field 2 behind. The second holds only undeclared
// field 3, so a decoder that merged into the record would still show the old mode and "10 05".
TEST(Unmarshal, ClearsTheRecordFirst) {
  ev::DriveModeMessage m;
  ASSERT_FALSE(events::Unmarshal(FromHex("08 02 10 05"), &m));
  ASSERT_FALSE(events::Unmarshal(FromHex("18 01"), &m));
  EXPECT_EQ(m.drive_mode(), ev::INVALID);
  EXPECT_EQ(UnknownHex(m), "18 01");
}

// Strings must be UTF-8 wherever they sit; bytes and unknown fields carry anything. Nothing of
// libprotobuf's own may reach standard error.
TEST(Unmarshal, StringFieldsMustBeUtf8) {
  struct Case {
    const char* name;
    // A reference is enough because the default instances live as long as the program; each row
    // decodes into a new record made from it.
    const pb::Message& prototype;
    const char* payload;
    const char* want;  // the error text, empty for success
  };
  // When a payload has two faults, the one met first decides the text. In "0a 01 ff 08" the bad
  // string is complete before the dangling tag; in "0a 05 ff" the length runs past the end, so the
  // string's bytes are never judged.
  const Case cases[] = {
      {"name not utf-8", ev::FrameRef::default_instance(), "0a 01 ff", kUtf8Text},
      {"id with a surrogate", ev::FrameRef::default_instance(), "12 03 ed a0 80", kUtf8Text},
      {"overlong nul", ev::FrameRef::default_instance(), "0a 02 c0 80", kUtf8Text},
      {"cut-short sequence", ev::FrameRef::default_instance(), "0a 02 e2 82", kUtf8Text},
      {"euro sign", ev::FrameRef::default_instance(), "0a 03 e2 82 ac", ""},
      {"undeclared field with any bytes", ev::FrameRef::default_instance(), "4a 01 ff", ""},
      {"recordSet", ev::RecordMessage::default_instance(), "1a 01 80", kUtf8Text},
      {"three records down", ev::RecordMessage::default_instance(), "12 05 1a 03 0a 01 ff", kUtf8Text},
      {"frame bytes", ev::FrameMessage::default_instance(), "12 02 ff fe", ""},
      {"string fault before a wire fault", ev::FrameRef::default_instance(), "0a 01 ff 08", kUtf8Text},
      {"wire fault before a string fault", ev::FrameRef::default_instance(), "0a 05 ff", kWireText},
      {"wire fault in a sub-record", ev::SteeringMessage::default_instance(), "1a 02 0a 05", kWireText},
  };
  // One capture spans all rows, so a line printed by any of the decodes makes the comparison after
  // the loop fail.
  testing::internal::CaptureStderr();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m(c.prototype.New());
    // The message of a successful decode is empty, so this one comparison covers both outcomes.
    EXPECT_EQ(events::Unmarshal(FromHex(c.payload), m.get()).message(), c.want);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The first payload sends name "a", a created_at with seconds 5, name "b", then a second
// created_at with nanos 7 only. The later name wins, while the two created_at parts are merged, so
// seconds 5 must survive the second one.
TEST(Unmarshal, SubRecordsMergeListsAppendScalarsReplace) {
  ev::FrameRef ref;
  ASSERT_FALSE(events::Unmarshal(FromHex("0a 01 61 1a 02 08 05 0a 01 62 1a 02 10 07"), &ref));
  EXPECT_EQ(ref.name(), "b");
  EXPECT_EQ(ref.created_at().seconds(), 5);
  EXPECT_EQ(ref.created_at().nanos(), 7);

  ev::RoadMessage road;
  // The two contour points are separated by the ellipse: point x=1, ellipse with centre x=9, point
  // y=2. A list must go on growing when its elements are not adjacent.
  ASSERT_FALSE(events::Unmarshal(FromHex("0a 02 08 01 12 04 0a 02 08 09 0a 02 10 02"), &road));
  ASSERT_EQ(road.contour_size(), 2);
  EXPECT_EQ(road.contour(0).x(), 1);
  EXPECT_EQ(road.contour(1).y(), 2);
  EXPECT_EQ(road.ellipse().center().x(), 9);

  // A bool is any non-zero varint, even one whose low 32 bits are zero.
  ev::SwitchRecordMessage sw;
  // The five bytes encode 16 * 2^28 = 2^32. Cutting the value to 32 bits before testing it for
  // zero would give false.
  ASSERT_FALSE(events::Unmarshal(FromHex("08 80 80 80 80 10"), &sw));
  EXPECT_TRUE(sw.enabled());
}

// The depth comes from the input, so a decoder that recursed once per level without a bound could
// run out of stack. 32 levels must decode and 200000 must be refused with the ordinary wire error;
// the exact limit in between is left open.
TEST(Unmarshal, DeepNestingFailsCleanly) {
  // Opens field 1 as a group depth times and closes it as often, so the bytes are well formed and
  // only the depth can make them fail.
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '\x0b') + std::string(depth, '\x0c');
  };
  ev::DriveModeMessage m;
  EXPECT_FALSE(events::Unmarshal(nested(32), &m).failed());
  EXPECT_EQ(events::Unmarshal(nested(200000), &m).message(), kWireText);

  // The same inside a sub-record: field 1 of a RecordMessage holding a deep group.
  const std::string deep = nested(100000);
  // The group takes 200000 bytes, one to open and one to close each of its 100000 levels, and the
  // length prefix must match: with a wrong one the decode could fail for the length instead of the
  // depth.
  std::string record = "\x0a" + Varint(deep.size()) + deep;
  ev::RecordMessage r;
  EXPECT_EQ(events::Unmarshal(record, &r).message(), kWireText);
}

// The expected type names begin with "events.", without the outer velmora of the C++ namespace.
TEST(Names, TypesAndEnumerations) {
  EXPECT_EQ(events::TypeName(ev::DriveModeMessage()), "events.DriveModeMessage");
  EXPECT_EQ(events::TypeName(ev::Object()), "events.Object");

  struct Case {
    std::int32_t number;
    const char* name;
  };
  // A number with no declared name is rendered in decimal, sign included, instead of being
  // reported as an error.
  for (const Case& c :
       {Case{0, "INVALID"}, Case{1, "USER"}, Case{2, "PILOT"}, Case{7, "7"}, Case{-1, "-1"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events::DriveModeName(c.number), c.name);
  }
  // The way back is stricter: names match by exact case, and the decimal text given for an
  // undeclared number is not accepted, so "7" does not return to 7. INVALID is a real name with
  // number 0, distinct from no result.
  EXPECT_EQ(events::DriveModeFromName("PILOT"), 2);
  EXPECT_EQ(events::DriveModeFromName("INVALID"), 0);
  EXPECT_EQ(events::DriveModeFromName("pilot"), std::nullopt);
  EXPECT_EQ(events::DriveModeFromName("7"), std::nullopt);
  EXPECT_EQ(events::TypeObjectName(3), "PLOT");
  EXPECT_EQ(events::TypeObjectName(4), "4");
  EXPECT_EQ(events::TypeObjectFromName("BUMP"), 2);
}

// Gives each field it sets a non-zero value, because proto3 leaves a plain scalar at its default
// out of the output and the decoder would then have nothing to read.
void SetRef(ev::FrameRef* ref, const std::string& name) {
  ref->set_name(name);
  ref->set_id(name + "-id");
  ref->mutable_created_at()->set_seconds(1700000000);
  ref->mutable_created_at()->set_nanos(123456789);
}

// One populated record of each message, written by libprotobuf and read back.
TEST(Unmarshal, RoundTripOfEveryMessage) {
  std::vector<std::unique_ptr<pb::Message>> records;

  auto ref = std::make_unique<ev::FrameRef>();
  // The name ends in a two-byte UTF-8 sequence, so the string check has to let valid non-ASCII
  // text through.
  SetRef(ref.get(), "frame-\xc3\xa9");
  records.push_back(std::move(ref));

  auto frame = std::make_unique<ev::FrameMessage>();
  SetRef(frame->mutable_id(), "f1");
  // The length is given explicitly because the first byte is zero and would end a C string at
  // once: three raw bytes and "jpeg" make 7.
  frame->set_frame(std::string("\x00\xff\x10jpeg", 7));
  records.push_back(std::move(frame));

  auto steering = std::make_unique<ev::SteeringMessage>();
  steering->set_steering(-0.75f);
  steering->set_confidence(0.5f);
  SetRef(steering->mutable_frame_ref(), "s1");
  records.push_back(std::move(steering));

  auto throttle = std::make_unique<ev::ThrottleMessage>();
  throttle->set_throttle(0.25f);
  throttle->set_confidence(1.0f);
  SetRef(throttle->mutable_frame_ref(), "t1");
  records.push_back(std::move(throttle));

  auto mode = std::make_unique<ev::DriveModeMessage>();
  // Proto3 enumerations are open, so an undeclared -5 must survive. A negative value is
  // sign-extended to 64 bits and takes ten bytes on the wire.
  mode->set_drive_mode(static_cast<ev::DriveMode>(-5));
  records.push_back(std::move(mode));

  auto objects = std::make_unique<ev::ObjectsMessage>();
  for (int i = 0; i < 3; ++i) {
    ev::Object* o = objects->add_objects();
    // The last of the three objects gets an undeclared type number, which must be kept inside a
    // list element as well.
    o->set_type(i == 2 ? static_cast<ev::TypeObject>(9) : ev::CAR);
    o->set_left(-i);
    o->set_top(i * 10);
    o->set_right(640);
    o->set_bottom(std::numeric_limits<std::int32_t>::min());
    o->set_confidence(0.125f * i);
  }
  SetRef(objects->mutable_frame_ref(), "o1");
  records.push_back(std::move(objects));

  auto object = std::make_unique<ev::Object>();
  object->set_type(ev::PLOT);
  object->set_left(1);
  object->set_top(2);
  object->set_right(3);
  object->set_bottom(4);
  object->set_confidence(0.9f);
  records.push_back(std::move(object));

  auto sw = std::make_unique<ev::SwitchRecordMessage>();
  sw->set_enabled(true);
  records.push_back(std::move(sw));

  auto road = std::make_unique<ev::RoadMessage>();
  for (int i = 0; i < 4; ++i) {
    ev::Point* p = road->add_contour();
    p->set_x(i);
    p->set_y(-i * 3);
  }
  road->mutable_ellipse()->mutable_center()->set_x(160);
  road->mutable_ellipse()->mutable_center()->set_y(120);
  road->mutable_ellipse()->set_width(80);
  road->mutable_ellipse()->set_height(-40);
  road->mutable_ellipse()->set_angle(12.5f);
  road->mutable_ellipse()->set_confidence(0.7f);
  SetRef(road->mutable_frame_ref(), "r1");
  records.push_back(std::move(road));

  auto point = std::make_unique<ev::Point>();
  point->set_x(std::numeric_limits<std::int32_t>::max());
  point->set_y(-1);
  records.push_back(std::move(point));

  // Presence of a sub-record is information in itself: the empty centre is written as a tag with
  // length 0, and the decoded record must have it set too.
  auto ellipse = std::make_unique<ev::Ellipse>();
  ellipse->mutable_center();  // present but empty
  ellipse->set_width(5);
  ellipse->set_angle(-1.5f);
  records.push_back(std::move(ellipse));

  auto record = std::make_unique<ev::RecordMessage>();
  SetRef(record->mutable_frame()->mutable_id(), "rec");
  // 5000 bytes need a two-byte length, 88 27 (8 + 39 * 128), unlike the short strings elsewhere in
  // these records.
  record->mutable_frame()->set_frame(std::string(5000, '\x7f'));
  record->mutable_steering()->set_steering(0.1f);
  SetRef(record->mutable_steering()->mutable_frame_ref(), "rec");
  record->set_recordset("session-42");
  records.push_back(std::move(record));

  // Guards against a record that is built but never added to the list, which the loop below could
  // not notice.
  ASSERT_EQ(records.size(), 12u);
  for (const auto& want : records) {
    SCOPED_TRACE(want->GetDescriptor()->name());
    const std::string bytes = want->SerializeAsString();
    std::unique_ptr<pb::Message> got(want->New());
    ASSERT_FALSE(events::Unmarshal(bytes, got.get()).failed());
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->DebugString();
    // Comparing bytes as well as fields shows that the decoded record serializes just as the
    // source did.
    EXPECT_EQ(got->SerializeAsString(), bytes);
  }
}

// The decoder reads any proto3 field through the descriptor; a schema with the types the event
// schema does not use checks those paths, packed lists included.
TEST(Unmarshal, OtherScalarTypesAndPackedLists) {
  pb::FileDescriptorProto file;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"pb(
        name: "scalars.proto"
        package: "scalars"
        syntax: "proto3"
        message_type {
          name: "Scalars"
          field { name: "i64" number: 1 type: TYPE_INT64 label: LABEL_OPTIONAL }
          field { name: "u32" number: 2 type: TYPE_UINT32 label: LABEL_OPTIONAL }
          field { name: "u64" number: 3 type: TYPE_UINT64 label: LABEL_OPTIONAL }
          field { name: "s32" number: 4 type: TYPE_SINT32 label: LABEL_OPTIONAL }
          field { name: "s64" number: 5 type: TYPE_SINT64 label: LABEL_OPTIONAL }
          field { name: "f32" number: 6 type: TYPE_FIXED32 label: LABEL_OPTIONAL }
          field { name: "f64" number: 7 type: TYPE_FIXED64 label: LABEL_OPTIONAL }
          field { name: "sf32" number: 8 type: TYPE_SFIXED32 label: LABEL_OPTIONAL }
          field { name: "sf64" number: 9 type: TYPE_SFIXED64 label: LABEL_OPTIONAL }
          field { name: "d" number: 10 type: TYPE_DOUBLE label: LABEL_OPTIONAL }
          field { name: "packed_i32" number: 11 type: TYPE_INT32 label: LABEL_REPEATED }
          field {
            name: "unpacked_s64"
            number: 12
            type: TYPE_SINT64
            label: LABEL_REPEATED
            options { packed: false }
          }
          field { name: "packed_d" number: 13 type: TYPE_DOUBLE label: LABEL_REPEATED }
          field { name: "strs" number: 14 type: TYPE_STRING label: LABEL_REPEATED }
        })pb",
      &file));
  // The order of declaration is needed: the messages use the factory's types and the factory uses
  // the pool's descriptors, so both must outlive the messages. Locals are destroyed in reverse
  // order, which ensures that.
  pb::DescriptorPool pool;
  const pb::FileDescriptor* fd = pool.BuildFile(file);
  ASSERT_NE(fd, nullptr);
  pb::DynamicMessageFactory factory(&pool);
  const pb::Descriptor* d = fd->FindMessageTypeByName("Scalars");
  std::unique_ptr<pb::Message> want(factory.GetPrototype(d)->New());
  const pb::Reflection* r = want->GetReflection();
  // The values are picked to expose a wrong width or sign: -9000000000 does not fit 32 bits,
  // 4000000000 is above the largest int32, and 18000000000000000000 is above the largest int64.
  // The sint fields use zigzag, where -3 travels as 5.
  r->SetInt64(want.get(), d->FindFieldByName("i64"), -9000000000);
  r->SetUInt32(want.get(), d->FindFieldByName("u32"), 4000000000u);
  r->SetUInt64(want.get(), d->FindFieldByName("u64"), 18000000000000000000u);
  r->SetInt32(want.get(), d->FindFieldByName("s32"), -3);
  r->SetInt64(want.get(), d->FindFieldByName("s64"), std::numeric_limits<std::int64_t>::min());
  r->SetUInt32(want.get(), d->FindFieldByName("f32"), 0xdeadbeef);
  r->SetUInt64(want.get(), d->FindFieldByName("f64"), 0x0123456789abcdef);
  r->SetInt32(want.get(), d->FindFieldByName("sf32"), -2);
  r->SetInt64(want.get(), d->FindFieldByName("sf64"), -7);
  r->SetDouble(want.get(), d->FindFieldByName("d"), -2.5e300);
  // Proto3 packs numeric lists by default, so these go out as one block of 1, 10 and 2 bytes: -1
  // takes ten and 300 is ac 02. The next list is declared unpacked and has a tag before each
  // element.
  for (int v : {1, -1, 300}) r->AddInt32(want.get(), d->FindFieldByName("packed_i32"), v);
  for (std::int64_t v : {-1, 2, -3}) r->AddInt64(want.get(), d->FindFieldByName("unpacked_s64"), v);
  for (double v : {0.5, -0.25}) r->AddDouble(want.get(), d->FindFieldByName("packed_d"), v);
  // The empty string in the middle must still count as an element; dropping it would shift "c" to
  // index 1.
  for (const char* v : {"a", "", "c"}) r->AddString(want.get(), d->FindFieldByName("strs"), v);

  const std::string bytes = want->SerializeAsString();
  std::unique_ptr<pb::Message> got(want->New());
  ASSERT_FALSE(events::Unmarshal(bytes, got.get()).failed());
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*got, *want)) << got->DebugString();

  // A packed list also accepts elements one by one, and each packed element must be whole.
  ASSERT_FALSE(events::Unmarshal(FromHex("5a 01 05 58 06"), got.get()).failed());
  // Tag 5a is field 11 as a packed block holding 5, and 58 is the same field as a single varint,
  // 6. The record was used before, so index 1 is 6 only if the earlier 1, -1, 300 were cleared.
  EXPECT_EQ(r->GetRepeatedInt32(*got, d->FindFieldByName("packed_i32"), 1), 6);
  // The block's single byte announces a continuation that lies outside the block. In the next
  // check, field 13 holds 3 bytes where a double needs 8.
  EXPECT_EQ(events::Unmarshal(FromHex("5a 01 80"), got.get()).message(), kWireText);
  EXPECT_EQ(events::Unmarshal(FromHex("6a 03 00 00 00"), got.get()).message(), kWireText);
}

// The threads share only the constant input bytes and the message type's static data. Each decode
// has its own record, so a failure here would point to shared state inside the decoder.
TEST(Unmarshal, ConcurrentDecodesOfDifferentRecords) {
  ev::RecordMessage source;
  SetRef(source.mutable_steering()->mutable_frame_ref(), "concurrent");
  source.set_recordset("set");
  const std::string bytes = source.SerializeAsString();
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Each thread counts in its own element, so no lock is needed, and the counts are read only
    // after all joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        ev::RecordMessage m;
        if (events::Unmarshal(bytes, &m).failed() || m.recordset() != "set") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
