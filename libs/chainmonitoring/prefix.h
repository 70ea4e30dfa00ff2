// Prefix: the direction of a data flow, and metric names built from it.
//
// FromRS marks data received from the train's own systems, ToTAVI messages
// sent to the platform; ToRS and FromTAVI complete the set. Only these four
// values are valid. Pure functions, thread-safe.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace chainmonitoring {

enum class Prefix : uint8_t { FromRS = 0, ToRS = 1, FromTAVI = 2, ToTAVI = 3 };

// "FromRS", "ToRS", "FromTAVI", "ToTAVI".
std::string_view String(Prefix prefix);

// The prefix's text and the names joined with "_":
// GetName(Prefix::ToTAVI, {"AMQP"}) is "ToTAVI_AMQP".
std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names);

}  // namespace chainmonitoring
