// The system's three timestamp texts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace base {

using TimePoint = std::chrono::system_clock::time_point;

// Message bodies: UTC, milliseconds truncated, "Z": 2024-03-07T08:15:30.042Z.
std::string FormatUTCMillis(TimePoint t);
// Log lines: local time with milliseconds and "Z" for UTC or a numeric
// offset: 2024-03-07T08:15:30.045+02:00.
std::string FormatLocalMillis(TimePoint t);
// Statistics spool lines: UTC without fraction or zone: 2024-03-07 08:15:30.
std::string FormatUTCSpool(TimePoint t);
// RFC 3339 in local time without fraction: 2024-03-07T08:15:30+02:00.
std::string FormatLocalSeconds(TimePoint t);

// Reads an RFC 3339 date and time with a zone ("Z" or a numeric offset; a
// fraction of a second is accepted, to the nanosecond); none when `text` is
// anything else.
std::optional<TimePoint> ParseRFC3339(std::string_view text);

}  // namespace base
