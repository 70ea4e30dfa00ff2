// PreparedEnumeration: an enumeration file made ready for building its
// payload list again and again (a measurements list is built every publishing
// tick). Everything that depends on the file alone is worked out once: each
// field's handling (primitive, "enum", bitfield, unsupported), the value kind
// a primitive field accepts unchanged, whether a bitfield passes its type and
// count checks, and the names a list looks up, numbered in lookup order.
//
// Slots: one per primitive or "enum" field and one per subfield of a bitfield
// that passes its checks, in file order (a bitfield's subfields in order).
// Unsupported fields and oversized bitfields have none: they are never looked
// up. A caller that reads values in advance reads one value per slot
// (MakeEnumerationList over prepared values, payload.h).
//
// The prepared form describes the file as it was when prepared; the file must
// not change afterwards (loaded files never do). Prepare keeps the file alive;
// the borrowing constructor needs the caller to keep it alive.
// Immutable after construction: any number of tasks may use one at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libs/base/value.h"
#include "libs/tmx_amqp/enumeration_files/enumeration.h"
#include "libs/tmx_amqp/enumeration_files/loader.h"

namespace enumeration_files {

// How MakeEnumerationList treats a field.
enum class FieldHandling : uint8_t { kPrimitive, kEnum, kBitfield, kUnsupported };

class PreparedEnumeration {
 public:
  struct PreparedField {
    const enumeration_files::Field* Field = nullptr;
    FieldHandling Handling = FieldHandling::kUnsupported;
    // Primitive fields: the kind that passes as it is (acceptedKind); none
    // for "null" and the decimal types.
    std::optional<base::Kind> Accepted;
    // Bitfields: false when the type or count check fails (no slots then).
    bool Fits = false;
    // Bitfields: every subfield's type is the one its bitfield requires.
    bool SubfieldTypesValid = false;
    uint32_t FirstSlot = 0;  // the field's slot, or its first subfield's
    uint32_t SlotCount = 0;
  };

  // Prepares `file` (not null) and keeps it alive.
  static std::shared_ptr<const PreparedEnumeration> Prepare(EnumerationPtr file);
  // Prepares `file` without owning it; the caller keeps it alive and unchanged.
  explicit PreparedEnumeration(const EnumerationV1& file);

  PreparedEnumeration(const PreparedEnumeration&) = delete;
  PreparedEnumeration& operator=(const PreparedEnumeration&) = delete;

  const EnumerationV1& File() const { return *file_; }
  // One entry per field of the file, in order.
  const std::vector<PreparedField>& Fields() const { return fields_; }
  size_t SlotCount() const { return slots_.size(); }
  // The field or subfield whose Name slot `slot` looks up.
  const Field& SlotField(size_t slot) const { return *slots_[slot]; }
  const std::string& SlotName(size_t slot) const { return slots_[slot]->Name; }

 private:
  PreparedEnumeration(const EnumerationV1& file, EnumerationPtr owner);

  EnumerationPtr owner_;  // set by Prepare only
  const EnumerationV1* file_;
  std::vector<PreparedField> fields_;
  std::vector<const Field*> slots_;
};

}  // namespace enumeration_files
