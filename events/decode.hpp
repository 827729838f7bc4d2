// events/decode.hpp: strict decoding of event records from their wire bytes, and the printable
// names of record types and enumeration values. Called by the steering arbiter for every
// drive-mode payload and by anything else that reads a record off the bus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "base/error.hpp"

namespace events {

// The decoder's error texts are part of the output (the arbiter logs them): keep them exactly as they are.
// The text of every wire-format fault.
inline constexpr std::string_view kInvalidWireFormat = "proto: cannot parse invalid wire-format data";
// The text of a string field whose bytes are not UTF-8.
inline constexpr std::string_view kInvalidUtf8 = "string field contains invalid UTF-8";

// Clears `message` and decodes `payload` into it under proto3 rules, reading the bytes
// strictly: a bad tag, a field number outside 1..2^29-1, an over-long or truncated varint, a
// length past the end, a cut-short fixed value, an unmatched end of group or wire type 6/7
// fails with kInvalidWireFormat; a string field that is not UTF-8 with kInvalidUtf8. Undeclared
// fields and fields with another wire type than their own are kept as unknown fields. Nesting of
// records and groups deeper than 64 levels is a wire-format fault. Writes nothing to any stream.
// On failure the content of `message` is unspecified. Safe to call from any thread, for different
// messages. A success allocates nothing beyond what the record itself stores.
rc::Error Unmarshal(std::string_view payload, google::protobuf::Message* message);

// The printable type name of a record: "events." and the message name ("events.DriveModeMessage").
// Records of other packages give their full name.
std::string TypeName(const google::protobuf::Message& m);

// The declared name of a drive mode ("USER"), or its decimal digits ("7", "-1") when undeclared.
std::string DriveModeName(std::int32_t mode);
// The number of a declared drive-mode name ("PILOT" -> 2); nothing for any other text.
std::optional<std::int32_t> DriveModeFromName(std::string_view name);

// The same two for the kind of a detected object ("CAR", or the digits).
std::string TypeObjectName(std::int32_t type);
std::optional<std::int32_t> TypeObjectFromName(std::string_view name);

}  // namespace events
