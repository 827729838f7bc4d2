// mqtt/codec/topic.hpp: topic filter rules of MQTT 3.1.1: the checks made before a SUBSCRIBE goes out, and
// the matching of a received topic against the attached filters. The client calls these on every
// subscribe and for every received message, so matching neither allocates nor copies.
// Pure functions: safe to call from any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.hpp"
#include "mqtt/codec/packet.hpp"

namespace mqtt {

// None when `filter` may be subscribed; otherwise "invalid Topic; empty string",
// "invalid Topic; multi-level wildcard must be last level" (a "#" level before the last one) or
// "invalid Topic; longer than 65535 bytes" (packet::kMaxStringLength).
rc::Error validate_filter(std::string_view filter);

// True when `topic` (a topic name, no wildcards) is covered by `filter`: levels split at "/", "+" is
// exactly one level, "#" as the last level any number of levels, none included ("a/#" covers "a").
// Topics that start with "$" are not covered by filters that start with a wildcard.
bool topic_matches(std::string_view filter, std::string_view topic);

// The filter as the broker matches it for this client: a leading "$share/<group>/" or "$queue/" is
// removed. Used for attaching the handler locally; the SUBSCRIBE carries the filter as given.
std::string_view local_filter(std::string_view filter);

}  // namespace mqtt
