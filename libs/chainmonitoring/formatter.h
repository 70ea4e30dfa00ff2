// Value texts of chain-monitoring lines.
//
// Reals are printed with a fixed number of decimals: one by default
// (DefaultFloatFormatter), or the precision of the metric's FloatFormatter
// (0 meaning six, as "%f" prints). Unsigned and signed integers print in
// decimal, time points as whole seconds since 1970-01-01 UTC, texts with
// every run of invalid name characters replaced by "_".
// Formatters are immutable after construction and thread-safe.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace chainmonitoring {

// A printf-style format for a real number.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual std::string GetFormatString() const = 0;
};

class FloatFormatter : public Formatter {
 public:
  explicit FloatFormatter(unsigned precision) : precision_(precision) {}
  // "%f" for precision 0, otherwise "%.<precision>f".
  std::string GetFormatString() const override;
  unsigned precision() const { return precision_; }

 private:
  unsigned precision_;
};

const FloatFormatter& DefaultFloatFormatter();

// A real: fixed decimals from `formatter` when it is a FloatFormatter,
// otherwise from DefaultFloatFormatter.
std::string getValueString(double value, const Formatter* formatter);
inline std::string getValueString(float value, const Formatter* formatter) {
  return getValueString(static_cast<double>(value), formatter);
}
std::string getValueString(std::chrono::system_clock::time_point value,
                           const Formatter* formatter = nullptr);
std::string getValueString(std::string_view value, const Formatter* formatter = nullptr);

template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string getValueString(T value, const Formatter* = nullptr) {
  return fmt::format("{}", value);
}

}  // namespace chainmonitoring
