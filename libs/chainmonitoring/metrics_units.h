// Metric types, units and rates of chain-monitoring lines, with their texts.
//
// Only the listed enumerators are valid; String() of any other value returns
// an empty text. Plain value types, thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "libs/base/duration.h"

namespace chainmonitoring {

enum class MetricType : uint8_t {
  kUnknown = 0,
  kGauge,
  kRate,
  kString,
  kState,
  kTimestamp,
  kHistogram,
  kStats,
};

enum class Unit : uint8_t {
  kNone = 0,
  kBits,          // "b"
  kBytes,         // "B"
  kKilobits,      // "Kb"
  kKilobytes,     // "kB"
  kMegabits,      // "Mb"
  kMegabytes,     // "MB"
  kGigabits,      // "Gb"
  kGigabytes,     // "GB"
  kSeconds,       // "S"
  kMilliseconds,  // "ms"
  kMinutes,       // "Min"
};

enum class UnitRate : uint8_t {
  kNone = 0,
  kPerSecond,  // "/s"
  kPerMinute,  // "/m"
  kPerHour,    // "/h"
};

std::string_view String(MetricType type);
std::string_view String(Unit unit);
std::string_view String(UnitRate rate);
// The span a rate refers to; kNone counts as one minute.
base::Duration Duration(UnitRate rate);

}  // namespace chainmonitoring
