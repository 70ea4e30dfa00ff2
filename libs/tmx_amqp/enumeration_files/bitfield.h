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

  base::Status validateFieldType() const;
  base::Status validateFieldCount() const;
  base::Status validateSubfieldType(const enumeration_files::Field& subfield) const;
  base::Status processValue(const base::Value& value, int msbIndex, uint8_t& result,
                            const enumeration_files::Field& subfield) const;
  base::Status processStringValue(const std::string& text, int msbIndex, uint8_t& result,
                                  const enumeration_files::Field& subfield) const;
};

// Sets bit `index` of `result` when `flag` is true.
void setBitIfTrue(bool flag, int index, uint8_t& result);
// ORs the low two bits of `val` into `result` at bit 2 * index; bits that
// fall beyond bit 7 are dropped.
void set2BitValue(uint8_t val, int index, uint8_t& result);

}  // namespace enumeration_files
