// MeasureValue and MeasureValues: decoded measurement values.
//
// A MeasureValues is one decoded frame: the connection's SignalTable and one
// value per signal, in table order. Names and IEC type names are not copied:
// they are views into the shared, immutable table. A decoded frame keeps each
// value as its raw bits (the signal's IEC type fixes the kind), so decoding
// and dropping a frame touch no variant; base::Value is made on access. A
// MeasureValue handed out on its own carries a reference to the table, so its
// views stay valid however long it is kept.
//
// Plain values: concurrent reads are safe, writes need outside
// synchronisation.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/vendor/signal_table.h"
#include "libs/base/value.h"

namespace vendor {

struct MeasureValue {
  std::string_view Name;      // the signal's name
  std::string_view TypeName;  // the signal's IEC type as written in the specification
  base::Value Value;          // kind fixed by the IEC type
  // Keeps the table that Name and TypeName view alive.
  std::shared_ptr<const SignalTable> Table;
};

class MeasureValues {
 public:
  MeasureValues() = default;
  // `values` holds one value per signal of `table`, in the table's order.
  MeasureValues(std::shared_ptr<const SignalTable> table, std::vector<base::Value> values);
  // A decoded frame: `raw` holds one value per signal of `table` as the
  // zero-extended bits read for the signal's IEC type (0 or 1 for BOOL).
  static MeasureValues FromRaw(std::shared_ptr<const SignalTable> table, std::vector<uint64_t> raw);

  // A frame from plain (name, IEC type name, value) triples, with a table
  // of its own. For producers other than the decoder, and for tests.
  static MeasureValues FromList(
      const std::vector<std::tuple<std::string, std::string, base::Value>>& list);

  size_t size() const { return raw_.size() + values_.size(); }
  bool empty() const { return size() == 0; }
  std::string_view NameAt(size_t i) const { return table_->Signals()[i].Name; }
  std::string_view TypeNameAt(size_t i) const { return table_->Signals()[i].IECType; }
  base::Value ValueAt(size_t i) const;
  // The value at position i as a self-contained MeasureValue.
  MeasureValue At(size_t i) const { return {NameAt(i), TypeNameAt(i), ValueAt(i), table_}; }

  // Position of the last value called `name`, if any.
  std::optional<size_t> Find(std::string_view name) const;
  // All values in order as self-contained MeasureValues.
  std::vector<MeasureValue> ToList() const;

  const std::shared_ptr<const SignalTable>& Table() const { return table_; }

 private:
  std::shared_ptr<const SignalTable> table_;
  std::vector<uint64_t> raw_;        // decoded frames
  std::vector<base::Value> values_;  // frames made from values (only one of the two is used)
};

}  // namespace vendor
