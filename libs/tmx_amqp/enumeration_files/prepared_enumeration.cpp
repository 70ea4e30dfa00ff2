/*
 * Walks an enumeration file's fields once and keeps, per field, how it is handled plus a range
 * into one flat list of slots. That list holds pointers to the fields and subfields whose names
 * are looked up, so it stays valid only while the file exists with its field vectors unchanged.
 */
#include "libs/tmx_amqp/enumeration_files/prepared_enumeration.h"

#include <utility>

#include "libs/tmx_amqp/enumeration_files/amqp_types.h"
#include "libs/tmx_amqp/enumeration_files/bitfield.h"

namespace enumeration_files {
namespace {

constexpr std::string_view kEnum = "enum";
constexpr std::string_view kBooleans = "booleans";
constexpr std::string_view kAntivalents = "antivalents";

}  // namespace

std::shared_ptr<const PreparedEnumeration> PreparedEnumeration::Prepare(EnumerationPtr file) {
  const EnumerationV1& ref = *file;
  // The reference binds to the file itself, not to the pointer, so it stays valid when the pointer
  // is moved into the new object.
  return std::shared_ptr<const PreparedEnumeration>(new PreparedEnumeration(ref, std::move(file)));
}

PreparedEnumeration::PreparedEnumeration(const EnumerationV1& file)
    : PreparedEnumeration(file, nullptr) {}

PreparedEnumeration::PreparedEnumeration(const EnumerationV1& file, EnumerationPtr owner)
    : owner_(std::move(owner)), file_(&file) {
  fields_.reserve(file.Fields.size());
  slots_.reserve(file.Fields.size());
  for (const Field& field : file.Fields) {
    PreparedField p;
    p.Field = &field;
    p.FirstSlot = static_cast<uint32_t>(slots_.size());
    // The same order of tests as MakeEnumerationList: a primitive name
    // first, then "enum", then the two bitfield types.
    if (field.HasPrimitiveType()) {
      p.Handling = FieldHandling::kPrimitive;
      p.Accepted = acceptedKind(field.Type);
      slots_.push_back(&field);
    } else if (field.Type == kEnum) {
      p.Handling = FieldHandling::kEnum;
      slots_.push_back(&field);
    } else if (field.Type == kBooleans || field.Type == kAntivalents) {
      p.Handling = FieldHandling::kBitfield;
      Bitfield bitfield(field);
      p.Fits = bitfield.Validate().has_value();
      p.SubfieldTypesValid = true;
      for (const Field& subfield : field.Fields) {
        // A wrong subfield type only clears this flag; the slots depend on Fits alone.
        if (!bitfield.validateSubfieldType(subfield)) p.SubfieldTypesValid = false;
      }
      if (p.Fits) {
        for (const Field& subfield : field.Fields) slots_.push_back(&subfield);
      }
    } else {
      p.Handling = FieldHandling::kUnsupported;
    }
    // For a primitive, a fitting bitfield of three subfields and an "enum", FirstSlot is 0, 1, 4
    // and SlotCount 1, 3, 1.
    p.SlotCount = static_cast<uint32_t>(slots_.size()) - p.FirstSlot;
    fields_.push_back(p);
  }
}

}  // namespace enumeration_files
