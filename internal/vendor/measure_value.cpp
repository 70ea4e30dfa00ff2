/*
 * Builds frames that pair a shared signal table with values by position, and reads them back. A
 * frame fills either the raw bits or the ready values, and ValueAt picks its source by which one
 * is filled. Surplus values are cut on construction, so a position below size() has its signal in
 * the table.
 */
#include "internal/vendor/measure_value.h"

#include <utility>

namespace vendor {

MeasureValues::MeasureValues(std::shared_ptr<const SignalTable> table,
                             std::vector<base::Value> values)
    : table_(std::move(table)), values_(std::move(values)) {
  // Every value needs its signal: extra values would have no name.
  size_t signals = table_ ? table_->size() : 0;
  if (values_.size() > signals) values_.resize(signals);
}

MeasureValues MeasureValues::FromList(
    const std::vector<std::tuple<std::string, std::string, base::Value>>& list) {
  std::vector<Signal> signals;
  std::vector<base::Value> values;
  signals.reserve(list.size());
  values.reserve(list.size());
  for (const auto& [name, type, value] : list) {
    Signal s;
    // Only name and type are set; offsets and sizes stay 0.
    s.Name = name;
    s.IECType = type;
    signals.push_back(std::move(s));
    values.push_back(value);
  }
  return MeasureValues(SignalTable::Make(std::move(signals), 0), std::move(values));
}

MeasureValues MeasureValues::FromRaw(std::shared_ptr<const SignalTable> table,
                                     std::vector<uint64_t> raw) {
  MeasureValues frame;
  frame.table_ = std::move(table);
  frame.raw_ = std::move(raw);
  size_t signals = frame.table_ ? frame.table_->size() : 0;
  if (frame.raw_.size() > signals) frame.raw_.resize(signals);
  return frame;
}

base::Value MeasureValues::ValueAt(size_t i) const {
  // There is no bounds check: i must be below size().
  if (!values_.empty()) return values_[i];
  return iecValue(table_->Steps()[i].type, raw_[i]);
}

std::optional<size_t> MeasureValues::Find(std::string_view name) const {
  if (!table_) return std::nullopt;
  auto pos = table_->Find(name);
  // A frame may hold fewer values than the table has signals: with 3 signals and 2 values, a name
  // at position 2 is not found.
  if (!pos || *pos >= size()) return std::nullopt;
  return pos;
}

std::vector<MeasureValue> MeasureValues::ToList() const {
  std::vector<MeasureValue> out;
  out.reserve(size());
  for (size_t i = 0; i < size(); ++i) out.push_back(At(i));
  return out;
}

}  // namespace vendor
