// RateMetric: a running total of events, written as "rate" lines.
//
// Counts since creation in an unsigned 64-bit value; nothing resets it. A
// sum beyond the unsigned 64-bit range wraps to 0. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/chainmonitoring/metrics.h"

namespace chainmonitoring {

class RateMetric : public GenericMetric<uint64_t>, public Counter {
 public:
  RateMetric(std::string title, std::string subtitle)
      : GenericMetric<uint64_t>(MetricType::kRate, std::move(title), std::move(subtitle)) {}

  void Increment() override { IncrementBy(1); }
  // A negative n changes nothing; otherwise adds n (0 included, which makes
  // the value written).
  void IncrementBy(int64_t n) override;
};

// value + n, or 0 when the sum exceeds the unsigned 64-bit range.
uint64_t addWithOverflow(uint64_t value, uint64_t n);

// A new rate without value, unit, rate, threshold or formatter.
base::Result<std::shared_ptr<RateMetric>> NewRate(std::string title, std::string subtitle);

}  // namespace chainmonitoring
