/*
 * Holds a metric's value, threshold and display settings, and renders them as a spool line.
 * Setters and getters take lock_, so recording threads and the one that marshals can share a
 * metric. MarshalLines copies the fields under that lock, then builds the line from type and unit,
 * title, value and optional threshold. Title, subtitle and type are read without the lock, as
 * nothing here changes them after construction.
 */
#include "libs/chainmonitoring/metrics.h"

#include <fmt/format.h>

#include "libs/chainmonitoring/util.h"

namespace chainmonitoring {

template <typename V>
GenericMetric<V>::GenericMetric(MetricType type, std::string title, std::string subtitle)
    : title_(std::move(title)), subtitle_(std::move(subtitle)), metricType_(type) {}

template <typename V>
std::vector<std::string> GenericMetric<V>::GetIdentifier() const {
  if (subtitle_.empty()) return {title_};
  return {title_, subtitle_};
}

template <typename V>
std::string GenericMetric<V>::GetTitle() const {
  if (subtitle_.empty()) return title_;
  return fmt::format("{},{}", title_, subtitle_);
}

template <typename V>
V GenericMetric<V>::GetValue() const {
  base::MutexLock l(lock_);
  return value_;
}

template <typename V>
void GenericMetric<V>::SetValue(V value) {
  base::MutexLock l(lock_);
  value_ = value;
  // Marks the metric as recorded, so that a value of 0 is still written. Setting only a threshold
  // or a unit yields no line.
  valueSet_ = true;
}

template <typename V>
V GenericMetric<V>::GetThreshold() const {
  base::MutexLock l(lock_);
  return threshold_;
}

template <typename V>
void GenericMetric<V>::SetThreshold(V threshold) {
  base::MutexLock l(lock_);
  threshold_ = threshold;
}

template <typename V>
void GenericMetric<V>::SetUnit(Unit unit) {
  base::MutexLock l(lock_);
  unit_ = unit;
}

template <typename V>
void GenericMetric<V>::SetRate(UnitRate rate) {
  base::MutexLock l(lock_);
  rate_ = rate;
}

template <typename V>
void GenericMetric<V>::SetFormatter(std::shared_ptr<const Formatter> formatter) {
  base::MutexLock l(lock_);
  formatter_ = std::move(formatter);
}

// Works on the unit and rate passed in, not on the members, so it needs no lock and matches the
// caller's snapshot.
template <typename V>
std::string GenericMetric<V>::getTypeUnit(Unit unit, UnitRate rate) const {
  std::string field = IsMulti() ? "multi," : "";
  field += String(metricType_);
  bool isRate = metricType_ == MetricType::kRate;
  if (metricType_ == MetricType::kGauge || isRate) {
    // A rate suffix needs the colon even when the unit is kNone; a gauge ignores the rate
    // altogether.
    if (unit != Unit::kNone || (isRate && rate != UnitRate::kNone)) {
      field += ':';
      field += String(unit);
    }
  }
  if (isRate && rate != UnitRate::kNone) field += String(rate);
  return field;
}

template <typename V>
std::vector<std::string> GenericMetric<V>::MarshalLines() const {
  V value, threshold;
  Unit unit;
  UnitRate rate;
  std::shared_ptr<const Formatter> formatter;
  {
    // One locked block copies all fields, so the line can't mix an old value with a new unit. The
    // shared_ptr copy keeps the formatter alive if SetFormatter replaces it meanwhile.
    base::MutexLock l(lock_);
    if (!valueSet_) return {};
    value = value_;
    threshold = threshold_;
    unit = unit_;
    rate = rate_;
    formatter = formatter_;
  }
  std::string line = getTypeUnit(unit, rate);
  line += ' ';
  line += GetTitle();
  line += ' ';
  // The formatter matters only for double; the integer overload used for uint64_t ignores it.
  line += getValueString(value, formatter.get());
  // A NaN threshold differs from 0 and so counts as set.
  if (threshold != V{}) {
    line += ' ';
    // Passing no formatter prints a double threshold with one decimal, whatever precision the
    // value uses.
    line += getValueString(threshold, nullptr);
  }
  return {std::move(line)};
}

// The member templates are defined in this source file, so each value type used elsewhere must be
// instantiated here.
template class GenericMetric<double>;
template class GenericMetric<uint64_t>;

base::Status validateNames(const std::string& title, const std::string& subtitle) {
  if (!IsValidName(title) || (!subtitle.empty() && !IsValidName(subtitle))) {
    return base::Fail(fmt::format(
        "invalid title, contains spaces or special characters: title '{}', subtitle '{}'", title,
        subtitle));
  }
  return {};
}

base::Result<std::shared_ptr<GaugeMetric>> NewGauge(std::string title, std::string subtitle) {
  // Names are checked here because the constructor accepts them unchecked.
  if (auto ok = validateNames(title, subtitle); !ok) return base::Fail(ok.error());
  return std::make_shared<GaugeMetric>(std::move(title), std::move(subtitle));
}

}  // namespace chainmonitoring
