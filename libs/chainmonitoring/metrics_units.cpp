/*
 * Maps metric types, units and rates to their line texts, and rates to time spans, using the
 * enumerator's number as a table index. The tables must therefore list their entries in the order
 * of the enumerators.
 */
#include "libs/chainmonitoring/metrics_units.h"

#include <array>
#include <chrono>

namespace chainmonitoring {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 8> metricTypeStrings = {
    "unknown", "gauge", "rate", "string", "state", "timestamp", "histogram", "stats"};
constexpr std::array<std::string_view, 12> unitStrings = {"",   "b",  "B",  "Kb", "kB", "Mb",
                                                          "MB", "Gb", "GB", "S",  "ms", "Min"};
constexpr std::array<std::string_view, 4> unitRateStrings = {"", "/s", "/m", "/h"};
constexpr std::array<base::Duration, 4> unitRateDurations = {1min, 1s, 1min, 1h};

template <typename Table, typename Enum>
auto lookup(const Table& table, Enum value) -> typename Table::value_type {
  auto i = static_cast<size_t>(value);
  // A number past the table gives an empty text or, for spans, a value-initialized duration, and
  // never reads out of bounds. Type 99, for example, yields an empty text.
  return i < table.size() ? table[i] : typename Table::value_type{};
}

}  // namespace

std::string_view String(MetricType type) { return lookup(metricTypeStrings, type); }
std::string_view String(Unit unit) { return lookup(unitStrings, unit); }
std::string_view String(UnitRate rate) { return lookup(unitRateStrings, rate); }
base::Duration Duration(UnitRate rate) { return lookup(unitRateDurations, rate); }

}  // namespace chainmonitoring
