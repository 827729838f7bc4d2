#include "events/decode.hpp"

#include <array>
#include <bit>
#include <limits>
#include <typeinfo>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/unknown_field_set.h>

#include "base/quote.hpp"
#include "events/events.pb.h"

// The bytes are read here rather than by libprotobuf's own parser: that parser takes a ten-byte
// varint whose last byte is above 1, truncates a five-byte tag to 32 bits (so field 2^29 + 1
// reads as field 1), refuses tags and lengths written with more than five bytes, and logs on
// standard error when a string is not UTF-8. Walking the wire format once, with the descriptor
// saying what each field is, and storing through reflection gives one set of rules throughout.

namespace events {
namespace {

namespace pb = google::protobuf;
namespace ev = velmora::events;

// Far deeper than any record of the schema nests, shallow enough that hostile nesting of groups
// or sub-records cannot exhaust the stack.
constexpr int kMaxDepth = 64;
constexpr std::uint64_t kMaxFieldNumber = (std::uint64_t{1} << 29) - 1;

enum class Fault { kNone, kWireFormat, kUtf8 };

enum WireType : int {
  kVarint = 0,
  kFixed64 = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
  kNoWireType = -1,
};

using Byte = std::uint8_t;

// At most ten bytes; the tenth can only carry bit 63, so anything above 1 there overflows.
inline bool ReadVarint(const Byte*& p, const Byte* end, std::uint64_t* out) {
  if (p != end && *p < 0x80) {
    *out = *p++;
    return true;
  }
  std::uint64_t value = 0;
  const Byte* q = p;
  for (int shift = 0; shift <= 63; shift += 7) {
    if (q == end) return false;
    const Byte b = *q++;
    if (shift == 63 && b > 1) return false;
    value |= std::uint64_t{b & 0x7Fu} << shift;
    if (b < 0x80) {
      *out = value;
      p = q;
      return true;
    }
  }
  return false;
}

inline bool ReadFixed(const Byte*& p, const Byte* end, int size, std::uint64_t* out) {
  if (end - p < size) return false;
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = (value << 8) | p[i];
  p += size;
  *out = value;
  return true;
}

// One field as it stands on the wire: its tag and, except for groups, its value.
struct WireField {
  std::uint32_t number = 0;
  int type = kNoWireType;
  std::uint64_t scalar = 0;  // varint and fixed-size values
  std::string_view bytes;    // length-delimited content, inside the input
};

// Reads the next tag and the value that follows it. A group's content is left to the caller.
inline bool ReadField(const Byte*& p, const Byte* end, WireField* f) {
  std::uint64_t tag;
  if (!ReadVarint(p, end, &tag)) return false;
  const std::uint64_t number = tag >> 3;
  if (number == 0 || number > kMaxFieldNumber) return false;
  f->number = static_cast<std::uint32_t>(number);
  f->type = static_cast<int>(tag & 7);
  switch (f->type) {
    case kVarint:
      return ReadVarint(p, end, &f->scalar);
    case kFixed64:
      return ReadFixed(p, end, 8, &f->scalar);
    case kFixed32:
      return ReadFixed(p, end, 4, &f->scalar);
    case kLengthDelimited: {
      std::uint64_t size;
      if (!ReadVarint(p, end, &size) || size > static_cast<std::uint64_t>(end - p)) return false;
      // No more than the bytes left, so it fits a size_t even where that has 32 bits.
      const auto length = static_cast<std::size_t>(size);
      f->bytes = std::string_view(reinterpret_cast<const char*>(p), length);
      p += length;
      return true;
    }
    case kStartGroup:
    case kEndGroup:
      return true;
    default:  // 6 and 7 have no defined length, so they cannot be skipped
      return false;
  }
}

void AddUnknown(pb::UnknownFieldSet* set, const WireField& f) {
  const int number = static_cast<int>(f.number);
  switch (f.type) {
    case kVarint:
      set->AddVarint(number, f.scalar);
      break;
    case kFixed64:
      set->AddFixed64(number, f.scalar);
      break;
    case kFixed32:
      set->AddFixed32(number, static_cast<std::uint32_t>(f.scalar));
      break;
    case kLengthDelimited:
      set->AddLengthDelimited(number)->assign(f.bytes.data(), f.bytes.size());
      break;
  }
}

// Reads a group's fields into `into` up to its end tag, which must carry the group's number.
bool ReadGroup(const Byte*& p, const Byte* end, std::uint32_t number, pb::UnknownFieldSet* into, int depth) {
  if (depth > kMaxDepth) return false;
  while (p != end) {
    WireField f;
    if (!ReadField(p, end, &f)) return false;
    if (f.type == kEndGroup) return f.number == number;
    if (f.type == kStartGroup) {
      if (!ReadGroup(p, end, f.number, into->AddGroup(static_cast<int>(f.number)), depth + 1)) return false;
      continue;
    }
    AddUnknown(into, f);
  }
  return false;  // the input ended inside the group
}

// The wire type a declared field is written with. Group-typed fields (proto2 only) never match:
// their content is kept as an unknown group.
int WireTypeOf(pb::FieldDescriptor::Type type) {
  switch (type) {
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_BOOL:
    case pb::FieldDescriptor::TYPE_ENUM:
      return kVarint;
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE:
      return kFixed64;
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT:
      return kFixed32;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE:
      return kLengthDelimited;
    default:
      return kNoWireType;
  }
}

class Store {
 public:
  Store(pb::Message* m, const pb::Reflection* r, const pb::FieldDescriptor* fd) : m_(m), r_(r), fd_(fd) {}

  // Stores one number read with the field's own wire type; the integer types keep the low bits
  // their width takes, as the wire format defines.
  void Scalar(std::uint64_t v) const {
    switch (fd_->type()) {
      case pb::FieldDescriptor::TYPE_INT32:
      case pb::FieldDescriptor::TYPE_SFIXED32:
        Put(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)), &pb::Reflection::SetInt32,
            &pb::Reflection::AddInt32);
        break;
      case pb::FieldDescriptor::TYPE_SINT32: {
        const auto u = static_cast<std::uint32_t>(v);
        Put(static_cast<std::int32_t>((u >> 1) ^ (0u - (u & 1))), &pb::Reflection::SetInt32,
            &pb::Reflection::AddInt32);
        break;
      }
      case pb::FieldDescriptor::TYPE_INT64:
      case pb::FieldDescriptor::TYPE_SFIXED64:
        Put(static_cast<std::int64_t>(v), &pb::Reflection::SetInt64, &pb::Reflection::AddInt64);
        break;
      case pb::FieldDescriptor::TYPE_SINT64:
        Put(static_cast<std::int64_t>((v >> 1) ^ (0 - (v & 1))), &pb::Reflection::SetInt64,
            &pb::Reflection::AddInt64);
        break;
      case pb::FieldDescriptor::TYPE_UINT32:
      case pb::FieldDescriptor::TYPE_FIXED32:
        Put(static_cast<std::uint32_t>(v), &pb::Reflection::SetUInt32, &pb::Reflection::AddUInt32);
        break;
      case pb::FieldDescriptor::TYPE_UINT64:
      case pb::FieldDescriptor::TYPE_FIXED64:
        Put(v, &pb::Reflection::SetUInt64, &pb::Reflection::AddUInt64);
        break;
      case pb::FieldDescriptor::TYPE_BOOL:
        Put(v != 0, &pb::Reflection::SetBool, &pb::Reflection::AddBool);
        break;
      case pb::FieldDescriptor::TYPE_ENUM:
        // Open enumeration: an undeclared number is kept as it is.
        Put(static_cast<int>(static_cast<std::uint32_t>(v)), &pb::Reflection::SetEnumValue,
            &pb::Reflection::AddEnumValue);
        break;
      case pb::FieldDescriptor::TYPE_FLOAT:
        Put(std::bit_cast<float>(static_cast<std::uint32_t>(v)), &pb::Reflection::SetFloat,
            &pb::Reflection::AddFloat);
        break;
      case pb::FieldDescriptor::TYPE_DOUBLE:
        Put(std::bit_cast<double>(v), &pb::Reflection::SetDouble, &pb::Reflection::AddDouble);
        break;
      default:
        break;
    }
  }

  // A packed run of a repeated number field: elements back to back, each complete.
  bool Packed(std::string_view bytes, int element_type) const {
    const Byte* p = reinterpret_cast<const Byte*>(bytes.data());
    const Byte* end = p + bytes.size();
    while (p != end) {
      std::uint64_t v;
      const bool ok = element_type == kVarint    ? ReadVarint(p, end, &v)
                      : element_type == kFixed64 ? ReadFixed(p, end, 8, &v)
                                                 : ReadFixed(p, end, 4, &v);
      if (!ok) return false;
      Scalar(v);
    }
    return true;
  }

  void Bytes(std::string_view bytes) const {
    if (fd_->is_repeated()) {
      r_->AddString(m_, fd_, std::string(bytes));
    } else {
      r_->SetString(m_, fd_, std::string(bytes));
    }
  }

  pb::Message* Message() const {
    return fd_->is_repeated() ? r_->AddMessage(m_, fd_) : r_->MutableMessage(m_, fd_);
  }

 private:
  template <typename T, typename Setter, typename Adder>
  void Put(T value, Setter set, Adder add) const {
    if (fd_->is_repeated()) {
      (r_->*add)(m_, fd_, value);
    } else {
      (r_->*set)(m_, fd_, value);
    }
  }

  pb::Message* m_;
  const pb::Reflection* r_;
  const pb::FieldDescriptor* fd_;
};

struct TypeInfo {
  const std::type_info* type = nullptr;
  const pb::Descriptor* descriptor = nullptr;
  const pb::Reflection* reflection = nullptr;
};

template <typename T>
TypeInfo InfoOf() {
  const T& prototype = T::default_instance();
  return {&typeid(T), prototype.GetDescriptor(), prototype.GetReflection()};
}

// A generated record answers GetDescriptor and GetReflection through a once-only check each time,
// which costs more than decoding a drive mode; for the schema's own records both are looked up
// once, on first use.
TypeInfo InfoOf(const pb::Message& m) {
  static const std::array<TypeInfo, 13> known = {
      InfoOf<ev::DriveModeMessage>(), InfoOf<ev::SteeringMessage>(),
      InfoOf<ev::FrameRef>(),         InfoOf<ev::FrameMessage>(),
      InfoOf<ev::ThrottleMessage>(),  InfoOf<ev::ObjectsMessage>(),
      InfoOf<ev::Object>(),           InfoOf<ev::SwitchRecordMessage>(),
      InfoOf<ev::RoadMessage>(),      InfoOf<ev::Point>(),
      InfoOf<ev::Ellipse>(),          InfoOf<ev::RecordMessage>(),
      InfoOf<pb::Timestamp>(),
  };
  const std::type_info* type = &typeid(m);
  for (const TypeInfo& info : known) {
    if (info.type == type) return info;
  }
  return {type, m.GetDescriptor(), m.GetReflection()};
}

Fault DecodeInto(const Byte* p, const Byte* end, pb::Message* m, int depth) {
  if (depth > kMaxDepth) return Fault::kWireFormat;
  const TypeInfo info = InfoOf(*m);
  const pb::Descriptor* d = info.descriptor;
  const pb::Reflection* r = info.reflection;
  while (p != end) {
    WireField f;
    if (!ReadField(p, end, &f)) return Fault::kWireFormat;
    if (f.type == kEndGroup) return Fault::kWireFormat;  // no group is open at a record's top level
    if (f.type == kStartGroup) {
      pb::UnknownFieldSet* group = r->MutableUnknownFields(m)->AddGroup(static_cast<int>(f.number));
      if (!ReadGroup(p, end, f.number, group, depth + 1)) return Fault::kWireFormat;
      continue;
    }
    const pb::FieldDescriptor* fd = d->FindFieldByNumber(static_cast<int>(f.number));
    if (fd != nullptr) {
      const int own = WireTypeOf(fd->type());
      if (f.type == own) {
        const Store store(m, r, fd);
        if (own != kLengthDelimited) {
          store.Scalar(f.scalar);
          continue;
        }
        switch (fd->type()) {
          case pb::FieldDescriptor::TYPE_STRING:
            if (!rc::IsValidUtf8(f.bytes)) return Fault::kUtf8;
            store.Bytes(f.bytes);
            break;
          case pb::FieldDescriptor::TYPE_BYTES:
            store.Bytes(f.bytes);
            break;
          default: {  // a sub-record, merged into the one already present
            const Byte* begin = reinterpret_cast<const Byte*>(f.bytes.data());
            const Fault fault = DecodeInto(begin, begin + f.bytes.size(), store.Message(), depth + 1);
            if (fault != Fault::kNone) return fault;
            break;
          }
        }
        continue;
      }
      if (f.type == kLengthDelimited && fd->is_repeated() && own != kLengthDelimited && own != kNoWireType) {
        if (!Store(m, r, fd).Packed(f.bytes, own)) return Fault::kWireFormat;
        continue;
      }
    }
    // Undeclared, or declared with another wire type: kept among the unknown fields, in arrival
    // order, while the declared field keeps its value.
    AddUnknown(r->MutableUnknownFields(m), f);
  }
  return Fault::kNone;
}

std::string EnumName(const pb::EnumDescriptor* e, std::int32_t number) {
  if (const pb::EnumValueDescriptor* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

std::optional<std::int32_t> EnumNumber(const pb::EnumDescriptor* e, std::string_view name) {
  if (const pb::EnumValueDescriptor* v = e->FindValueByName(std::string(name))) return v->number();
  return std::nullopt;
}

}  // namespace

rc::Error Unmarshal(std::string_view payload, google::protobuf::Message* message) {
  message->Clear();
  const Byte* begin = reinterpret_cast<const Byte*>(payload.data());
  switch (DecodeInto(begin, begin + payload.size(), message, 0)) {
    case Fault::kNone:
      return rc::Error();
    case Fault::kUtf8:
      return rc::Error(std::string(kInvalidUtf8));
    case Fault::kWireFormat:
      break;
  }
  return rc::Error(std::string(kInvalidWireFormat));
}

std::string TypeName(const google::protobuf::Message& m) {
  const pb::Descriptor* d = m.GetDescriptor();
  if (d->file()->package() == ev::DriveModeMessage::descriptor()->file()->package()) {
    return "events." + d->name();  // part of the logged output: keep the prefix as it is
  }
  return d->full_name();
}

std::string DriveModeName(std::int32_t mode) { return EnumName(ev::DriveMode_descriptor(), mode); }

std::optional<std::int32_t> DriveModeFromName(std::string_view name) {
  return EnumNumber(ev::DriveMode_descriptor(), name);
}

std::string TypeObjectName(std::int32_t type) { return EnumName(ev::TypeObject_descriptor(), type); }

std::optional<std::int32_t> TypeObjectFromName(std::string_view name) {
  return EnumNumber(ev::TypeObject_descriptor(), name);
}

}  // namespace events
