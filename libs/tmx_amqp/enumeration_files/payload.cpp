#include "libs/tmx_amqp/enumeration_files/payload.h"

#include <fmt/format.h>

#include "libs/tmx_amqp/enumeration_files/amqp_types.h"
#include "libs/tmx_amqp/enumeration_files/bitfield.h"

namespace enumeration_files {
namespace {

constexpr std::string_view kEnum = "enum";
constexpr std::string_view kBooleans = "booleans";
constexpr std::string_view kAntivalents = "antivalents";

base::Error retrievalFailure(const Field& field, const base::Error& cause) {
  return base::Errorf(cause, "error retrieving measurement '{}': {}", field.Name, cause.Text());
}

base::Error parsingFailure(const Field& field, const base::Error& cause) {
  return base::Errorf(cause, "error parsing type for '{}': {}", field.Name, cause.Text());
}

}  // namespace

base::Result<base::Value> handlePrimitiveType(const Field& field,
                                              const RetrieveValue& retrieveValue) {
  auto value = retrieveValue(field.Name);
  if (!value) return base::Fail(retrievalFailure(field, value.error()));
  if (value->empty()) return base::Value();
  auto verified = VerifyType(field, std::move(*value));
  if (!verified) return base::Fail(parsingFailure(field, verified.error()));
  return verified;
}

base::Result<base::Value> handleEnum(const Field& field, const RetrieveValue& retrieveValue) {
  auto value = retrieveValue(field.Name);
  if (!value) return base::Fail(retrievalFailure(field, value.error()));
  if (value->empty()) return base::Value();
  if (value->is<uint8_t>()) return std::move(*value);
  if (const std::string* text = value->get_if<std::string>()) {
    if (auto n = parseDecimal<uint8_t>(*text)) return base::Value(static_cast<uint64_t>(*n));
    return base::Fail(parsingFailure(
        field, base::Error::New(fmt::format("failed to parse string '{}' as uint8", *text))));
  }
  return base::Fail("there currently exists no function to parse this type");
}

EnumerationList MakeEnumerationList(const EnumerationV1& definition,
                                    const RetrieveValue& retrieveValue) {
  EnumerationList out;
  out.Values.reserve(definition.Fields.size());
  std::vector<base::Error> errors;
  for (const Field& field : definition.Fields) {
    base::Result<base::Value> value = [&]() -> base::Result<base::Value> {
      if (field.HasPrimitiveType()) {
        auto v = handlePrimitiveType(field, retrieveValue);
        if (!v) return base::Fail(fmt::format("error handling primitive type: {}", v.error().Text()));
        return v;
      }
      if (field.Type == kEnum) {
        auto v = handleEnum(field, retrieveValue);
        if (!v) return base::Fail(fmt::format("error handling enum type: {}", v.error().Text()));
        return v;
      }
      if (field.Type == kBooleans || field.Type == kAntivalents) {
        auto v = CalculateBitfield(field, retrieveValue);
        if (!v) {
          return base::Fail(fmt::format("error during value conversion of {} field: {}",
                                        field.Type, v.error().Text()));
        }
        return v;
      }
      return base::Fail(fmt::format("unsupported field type {}", field.Type));
    }();
    if (value) {
      out.Values.push_back(std::move(*value));
    } else {
      errors.push_back(std::move(value.error()));
      out.Values.emplace_back();
    }
  }
  if (!errors.empty()) out.Err = base::Join(std::move(errors));
  return out;
}

size_t CountEnumeratedValues(const base::List& list) {
  size_t n = 0;
  for (const base::Value& v : list) {
    if (!v.empty()) ++n;
  }
  return n;
}

}  // namespace enumeration_files
