/*
 * Turns metric values into the text written on a line, with one getValueString overload for each
 * sort of value.
 */
#include "libs/chainmonitoring/formatter.h"

#include "libs/chainmonitoring/util.h"

namespace chainmonitoring {

std::string FloatFormatter::GetFormatString() const {
  if (precision_ == 0) return "%f";
  return fmt::format("%.{}f", precision_);
}

const FloatFormatter& DefaultFloatFormatter() {
  static const FloatFormatter formatter(1);
  return formatter;
}

std::string getValueString(double value, const Formatter* formatter) {
  // The cast gives null for a null formatter as well as for another Formatter type, and both then
  // use one decimal.
  const auto* f = dynamic_cast<const FloatFormatter*>(formatter);
  unsigned precision = (f ? *f : DefaultFloatFormatter()).precision();
  // "%f" prints six decimals.
  return fmt::format("{:.{}f}", value, precision == 0 ? 6 : precision);
}

std::string getValueString(std::chrono::system_clock::time_point value, const Formatter*) {
  // Floors towards the past: half a second before 1970 gives -1, not 0.
  auto seconds = std::chrono::floor<std::chrono::seconds>(value).time_since_epoch().count();
  return fmt::format("{}", seconds);
}

std::string getValueString(std::string_view value, const Formatter*) {
  return ReplaceInvalidCharacters(value, "_");
}

}  // namespace chainmonitoring
