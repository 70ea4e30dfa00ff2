// Bitfield: packs the subfields of a "booleans" field (up to eight one-bit
// flags) or an "antivalents" field (up to four two-bit values) into one
// unsigned 8-bit value, the first subfield in the most significant slot.
//
// Placement follows the kind of each looked-up value, not the field's type:
// a boolean (or boolean text) sets bit msbIndex; a uint8 (or number text) ORs
// its low two bits in at bit 2 * msbIndex; bits beyond bit 7 are dropped.
//
// A Bitfield refers to a field it does not own; the field must outlive it.
// No shared state: safe on any thread as long as the lookup is.
#pragma once

#include <cstdint>
#include <optional>

#include "libs/base/error.h"
#include "libs/base/value.h"
#include "libs/tmx_amqp/enumeration_files/enumeration.h"
#include "libs/tmx_amqp/enumeration_files/retrieve_value.h"

namespace enumeration_files {

// Packs `field` ("booleans" or "antivalents"): an empty value when a subfield
// has no value yet, else a uint8. Type and count checks run before the first
// lookup.
base::Result<base::Value> CalculateBitfield(const Field& field, const RetrieveValue& retrieveValue);

class Bitfield {
 public:
  explicit Bitfield(const enumeration_files::Field& field);

  const enumeration_files::Field& Field;
  const int Length;  // 4 for "antivalents", 8 otherwise

  // validateFieldType, then validateFieldCount.
  base::Status Validate() const;
  base::Result<base::Value> processFields(const RetrieveValue& retrieveValue) const;
  // processFields over values handed in by `fetch` instead of a lookup:
  // fetch(i, err) returns subfield i's value, or sets `err` to the lookup's
  // error. The checks, their order and the results are those of
  // processFields; fetch is called exactly where processFields would look
  // up. `subfieldTypesValid`
  // says every subfield's type is known to pass validateSubfieldType, so
  // the walk may skip that check.
  template <typename Fetch>
  base::Result<base::Value> processFetched(Fetch&& fetch, bool subfieldTypesValid = false) const;

  base::Status validateFieldType() const;
  base::Status validateFieldCount() const;
  base::Status validateSubfieldType(const enumeration_files::Field& subfield) const;
  base::Status processValue(const base::Value& value, int msbIndex, uint8_t& result,
                            const enumeration_files::Field& subfield) const;
  base::Status processStringValue(const std::string& text, int msbIndex, uint8_t& result,
                                  const enumeration_files::Field& subfield) const;
};

// Sets bit `index` of `result` when `flag` is true.
inline void setBitIfTrue(bool flag, int index, uint8_t& result) {
  if (flag && index >= 0 && index < 8) result = static_cast<uint8_t>(result | (1u << index));
}

// ORs the low two bits of `val` into `result` at bit 2 * index; bits that
// fall beyond bit 7 are dropped.
inline void set2BitValue(uint8_t val, int index, uint8_t& result) {
  if (index < 0 || index >= 4) return;  // two bits at 8 or beyond fall outside the byte
  result = static_cast<uint8_t>(result | ((val & 0x3u) << (2 * index)));
}

template <typename Fetch>
base::Result<base::Value> Bitfield::processFetched(Fetch&& fetch, bool subfieldTypesValid) const {
  uint8_t result = 0;
  for (size_t i = 0; i < Field.Fields.size(); ++i) {
    const enumeration_files::Field& subfield = Field.Fields[i];
    if (!subfieldTypesValid) {
      if (auto s = validateSubfieldType(subfield); !s) return base::Fail(s.error());
    }
    std::optional<base::Error> err;
    const base::Value v = fetch(i, err);
    if (err) {
      return base::Fail(
          base::Errorf(*err, "error retrieving value for {}: {}", subfield.Name, err->Text()));
    }
    // One missing subfield empties the whole entry: a partly known byte
    // would read as known zeros on the receiving side.
    if (v.empty()) return base::Value();
    int msbIndex = Length - static_cast<int>(i) - 1;
    // The two kinds of a well-formed bitfield inline; the rest as processValue says.
    if (const bool* flag = v.get_if<bool>()) {
      setBitIfTrue(*flag, msbIndex, result);
    } else if (const uint8_t* n = v.get_if<uint8_t>()) {
      set2BitValue(*n, msbIndex, result);
    } else if (auto s = processValue(v, msbIndex, result, subfield); !s) {
      return base::Fail(s.error());
    }
  }
  return base::Value(result);
}

}  // namespace enumeration_files
