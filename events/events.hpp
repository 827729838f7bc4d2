// events/events.hpp: the one include for code that handles event records: the records generated
// from events.proto (namespace velmora::events) and their strict decoding and names (namespace events).
#pragma once

#include "events/decode.hpp"
#include "events/events.pb.h"
