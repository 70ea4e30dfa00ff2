// The fixed parts of the four outgoing message kinds: addresses, sender link
// names, time-to-live values and application property values, and the
// "designation" number derived from the rolling-stock number.
//
// Pure functions and constants; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace builders {

// "pubsub/tavi/toshore/<rolling-stock number>/tmx/measurements.v1"; the
// number text is used unchanged.
std::string GetMeasurementsAddress(std::string_view rollingStockNumber);
// "pubsub/tavi/toshore/<rolling-stock number>/tmx/counters.v1".
std::string GetCountersAddress(std::string_view rollingStockNumber);
// "pubsub/tavi/toshore/<rolling-stock number>/tmx/events.v1"; events and
// open events share it.
std::string GetEventsAddress(std::string_view rollingStockNumber);

// The rolling-stock number as an unsigned 16-bit number, errors ignored:
// decimal digits are read from the left; a text that is empty or meets a
// character other than a digit first gives 0, one whose value exceeds 65535
// first gives 65535 ("4711" -> 4711, "abc" -> 0, "12ab" -> 0, "70000" ->
// 65535, "70000ab" -> 65535).
uint16_t Designation(std::string_view rollingStockNumber);

// Sender link names (also the sender cache keys).
inline constexpr std::string_view kMeasurementsLinkName = "zel-tmx-orvel-measurements";
inline constexpr std::string_view kCountersLinkName = "zel-tmx-orvel-counters";
inline constexpr std::string_view kEventsLinkName = "zel-tmx-orvel-events";

// Header time-to-live per kind.
inline constexpr std::chrono::milliseconds kMeasurementsTTL = std::chrono::hours(72);
inline constexpr std::chrono::milliseconds kCountersTTL = std::chrono::hours(3);
inline constexpr std::chrono::milliseconds kEventsTTL = std::chrono::days(7);
inline constexpr std::chrono::milliseconds kOpenEventsTTL = std::chrono::hours(3);

inline constexpr uint8_t kPriority = 4;

// Application properties.
inline constexpr std::string_view kGeneratedByProperty = "x-generated-by";
inline constexpr std::string_view kGeneratedBy = "tmx_orvel";
inline constexpr std::string_view kSequenceProperty = "sequence";
inline constexpr std::string_view kDesignationProperty = "designation";
inline constexpr std::string_view kMessageTypeProperty = "tmx-message-type";
inline constexpr std::string_view kEventMessageType = "event";
inline constexpr std::string_view kOpenEventsMessageType = "openevents";

// The "reported_by" value of events and open events.
inline constexpr std::string_view kReportedBy = "RCU";

}  // namespace builders
