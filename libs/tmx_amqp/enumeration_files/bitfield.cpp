/*
 * Turns one "booleans" or "antivalents" field into a single packed byte. CalculateBitfield runs
 * the type and count checks, then passes a lookup callback to the walk in processFetched, which
 * checks, fetches and merges one subfield at a time. Text and unsupported kinds leave that walk
 * for processValue, which converts them or fails. The first failure ends the walk, so no partly
 * filled byte is returned.
 */
#include "libs/tmx_amqp/enumeration_files/bitfield.h"

#include <fmt/format.h>

#include "libs/tmx_amqp/enumeration_files/amqp_types.h"

namespace enumeration_files {
namespace {

constexpr std::string_view kBooleans = "booleans";
constexpr std::string_view kAntivalents = "antivalents";
constexpr std::string_view kBoolean = "boolean";
constexpr std::string_view kAntivalent = "antivalent";

// Unsupported types also get 8, because the constructor needs a length before validateFieldType
// can refuse them.
int getFieldLength(const Field& field) { return field.Type == kAntivalents ? 4 : 8; }

}  // namespace

Bitfield::Bitfield(const enumeration_files::Field& field)
    : Field(field), Length(getFieldLength(field)) {}

base::Status Bitfield::validateFieldType() const {
  if (Field.Type == kBooleans || Field.Type == kAntivalents) return {};
  return base::Fail(fmt::format(
      "only booleans or antivalents can be compressed to a bitfield, not {}", Field.Type));
}

base::Status Bitfield::validateFieldCount() const {
  // This bound keeps the walk's msbIndex, Length - i - 1, from going negative: four antivalents
  // use indexes 3 down to 0, and a fifth would get -1.
  if (Field.Fields.size() <= static_cast<size_t>(Length)) return {};
  return base::Fail(fmt::format("too many fields; {} field with length {} will not fit in uint8",
                                Field.Type, Field.Fields.size()));
}

base::Status Bitfield::Validate() const {
  if (auto s = validateFieldType(); !s) return s;
  return validateFieldCount();
}

base::Status Bitfield::validateSubfieldType(const enumeration_files::Field& subfield) const {
  if (Field.Type == kBooleans && subfield.Type != kBoolean) {
    return base::Fail(fmt::format(
        "booleans can only contain boolean type fields, not {} type fields", subfield.Type));
  }
  if (Field.Type == kAntivalents && subfield.Type != kAntivalent) {
    return base::Fail(fmt::format(
        "antivalents can only contain antivalent type fields, not {} type fields", subfield.Type));
  }
  return {};
}

base::Result<base::Value> Bitfield::processFields(const RetrieveValue& retrieveValue) const {
  return processFetched([&](size_t i, std::optional<base::Error>& err) -> base::Value {
    auto value = retrieveValue(Field.Fields[i].Name);
    if (!value) {
      // The empty value returned with the error is never read as "no value yet", since
      // processFetched tests err first.
      err = std::move(value.error());
      return {};
    }
    return std::move(*value);
  });
}

base::Status Bitfield::processValue(const base::Value& value, int msbIndex, uint8_t& result,
                                    const enumeration_files::Field& subfield) const {
  if (const bool* b = value.get_if<bool>()) {
    setBitIfTrue(*b, msbIndex, result);
    return {};
  }
  if (const uint8_t* n = value.get_if<uint8_t>()) {
    set2BitValue(*n, msbIndex, result);
    return {};
  }
  if (const std::string* text = value.get_if<std::string>()) {
    return processStringValue(*text, msbIndex, result, subfield);
  }
  return base::Fail("there currently exists no function to parse this type");
}

base::Status Bitfield::processStringValue(const std::string& text, int msbIndex, uint8_t& result,
                                          const enumeration_files::Field& subfield) const {
  // Boolean text is tried before numbers, so "1" as the first antivalent sets bit 3 (0x08),
  // whereas a uint8 1 would give 0x40.
  if (auto b = parseBoolText(text)) {
    setBitIfTrue(*b, msbIndex, result);
    return {};
  }
  // Parsing as int8 limits number text to 127: "200" fails here, while "-1" parses and is refused
  // by the sign check below.
  auto n = parseDecimal<int8_t>(text);
  if (!n) {
    base::Error cause = base::Error::New(fmt::format("failed to parse string '{}' as int8", text));
    return base::Fail(
        base::Errorf(cause, "error parsing type for '{}': {}", subfield.Name, cause.Text()));
  }
  if (*n < 0) return base::Fail(fmt::format("value {} is out of range for uint8", *n));
  set2BitValue(static_cast<uint8_t>(*n), msbIndex, result);
  return {};
}

base::Result<base::Value> CalculateBitfield(const Field& field,
                                            const RetrieveValue& retrieveValue) {
  Bitfield bitfield(field);
  // processFields repeats neither of these checks, so they have to pass before the walk starts.
  if (auto s = bitfield.Validate(); !s) return base::Fail(s.error());
  return bitfield.processFields(retrieveValue);
}

}  // namespace enumeration_files
