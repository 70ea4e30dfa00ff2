/*
 * Brings a value to the kind its AMQP type name calls for in two stages: a strict kind check,
 * then, for text that failed it, a parse. Both VerifyType overloads run through verify, which
 * calls assertPrimitive and falls back to parseStringWithAMQPType. The stages and acceptedKind all
 * switch on the index from primitiveTypeIndex, so the enum, the name table and these switches have
 * to change together. Nothing is remembered between calls.
 */
#include "libs/tmx_amqp/enumeration_files/amqp_types.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "libs/logging/logging.h"

namespace enumeration_files {
namespace {

// Replaces the more detailed mismatch error when the value is not text. It also covers a non-text
// value under an unknown type name, because verify looks at the value's kind before anything else
// once the check has failed.
const base::Error kErrNoParser =
    base::Error::New("there currently exists no function to parse this type");

// The "%T" name of the kind a check wants.
template <typename T>
std::string wantedKind() {
  // Asks a default-constructed value for its name, so error texts use the same wording for the
  // wanted kind as for the offered one.
  return base::Value(T{}).TypeName();
}

// Positions in ampq10PrimitiveTypes.
// clang-format off
enum TypeIndex : int {
  // Starting at -1 makes kNull 0, so each later enumerator equals its table index: kDouble is 11
  // and kArray is 23. The static_assert below probes just those two positions, so a reordering has
  // to be made in both lists by hand.
  kNotPrimitive = -1,
  kNull, kBoolean, kUbyte, kUshort, kUint, kUlong, kByte, kShort, kInt, kLong, kFloat, kDouble,
  kDecimal32, kDecimal64, kDecimal128, kChar, kTimestamp, kUuid, kBinary, kString, kSymbol,
  kList, kMap, kArray,
};
// clang-format on
static_assert(ampq10PrimitiveTypes[kDouble] == "double" && ampq10PrimitiveTypes[kArray] == "array");

// The table's position of `type`. Only the names of the same length are
// compared, so a lookup costs one or two short comparisons.
int primitiveTypeIndex(std::string_view type) {
  // Compares exactly and case-sensitively, and returns the enumerator itself as the table index.
  auto pick = [type](std::initializer_list<TypeIndex> candidates) -> int {
    for (TypeIndex i : candidates) {
      if (ampq10PrimitiveTypes[i] == type) return i;
    }
    return kNotPrimitive;
  };
  // A new name has to be listed under its own length as well as in the table, otherwise it is
  // reported as unknown. "timestamp" has nine characters, so it is compared only with the three
  // names in case 9.
  switch (type.size()) {
    case 3: return pick({kInt, kMap});
    case 4: return pick({kNull, kUint, kByte, kLong, kChar, kUuid, kList});
    case 5: return pick({kUbyte, kUlong, kShort, kFloat, kArray});
    case 6: return pick({kDouble, kUshort, kBinary, kString, kSymbol});
    case 7: return pick({kBoolean});
    case 9: return pick({kDecimal32, kDecimal64, kTimestamp});
    case 10: return pick({kDecimal128});
    default: return kNotPrimitive;
  }
}

base::Error unknownType(const Field& field) {
  return base::Error::New(
      fmt::format("field '{}' has an unknown AMQP type: {}", field.Name, field.Type));
}

base::Error parseFailure(std::string_view text, std::string_view kind) {
  return base::Error::New(fmt::format("failed to parse string '{}' as {}", text, kind));
}

// Decimal floating-point text rounded once, directly to F. Out of range
// (overflow) fails; a magnitude too small for F becomes zero or a subnormal.
template <typename F>
std::optional<F> parseFloat(std::string_view text) {
  std::string_view body = text;
  // std::from_chars does not accept a leading plus, so it is removed here. The second test stops
  // "+-1" from then being read as -1.
  if (!body.empty() && body[0] == '+') {
    body.remove_prefix(1);
    if (!body.empty() && body[0] == '-') return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  F value{};
  // The general format takes fixed and exponent notation, and also the words for infinity and NaN,
  // but no hexadecimal: "0x1p3" is read as 0 and stops at the x.
  auto [end, ec] =
      std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // Comes before the range test, so trailing characters are refused even after a number that is
  // out of range. Text with no number at all, such as "abc", also ends here, because from_chars
  // then leaves end at the start.
  if (end != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Tell underflow (kept as a signed zero) from overflow (an error).
    std::string copy(body);
    // strtold needs a terminated string, which a view does not promise, hence the copy. Its result
    // only serves to tell large from small and is not returned.
    long double approx = std::strtold(copy.c_str(), nullptr);
    // Values out of range lie far from 1 on either side, so 1 is a sufficient divider. For double,
    // "1e309" is above it or infinite and fails, while "1e-400" is below it and gives 0.
    if (std::isinf(approx) || std::fabs(approx) > 1) return std::nullopt;
    return std::signbit(approx) ? -F{0} : F{0};
  }
  if (ec != std::errc()) return std::nullopt;
  return value;
}

void logUnexpected(const Field& field, const std::string& text) {
  // Logged at error level although the conversion goes on to succeed with the text as it stands.
  logging::Error(
      "AMQP type '{}' in field '{}' was unexpected in an enumeration message. Returning {} "
      "without casting",
      field.Type, field.Name, text);
}

template <typename T>
base::Result<base::Value> parseAs(std::string_view text, std::string_view kind) {
  // T alone decides the accepted range; kind is only the wording of the error, so the two have to
  // be kept in step at the call sites.
  if (auto v = parseDecimal<T>(text)) return base::Value(*v);
  return base::Fail(parseFailure(text, kind));
}

// The generic kind check behind TEST_AssertOrErr, forwarding the value.
template <typename T, typename V>
base::Result<base::Value> assertKind(const Field& field, V&& valueToAssert) {
  // An empty value passes for any wanted kind, so a field without a value is not an error. Empty
  // text is different: it is a string and is still checked.
  if (valueToAssert.empty()) return base::Value();
  // The kind has to match exactly, whatever the number: a uint8 holding 7 is refused where uint16
  // is wanted. The value is forwarded only on this branch, which is why the failure branch can
  // still read it.
  if (valueToAssert.template is<T>()) return std::forward<V>(valueToAssert);
  return base::Fail(fmt::format("field '{}' of AMQP type '{}' holds {} of type {}, not {}",
                                field.Name, field.Type, valueToAssert.ToString(),
                                valueToAssert.TypeName(), wantedKind<T>()));
}

// The dispatch of the primitive type checks. An rvalue is moved into the result
// only on success; on failure the caller's value is untouched.
template <typename V>
base::Result<base::Value> assertPrimitive(const Field& field, V&& valueToCast) {
  // Several type names share one kind, so the result no longer shows which was asked for:
  // "timestamp" yields a uint64 like "ulong", "char" an int32 like "int", and "symbol" a string
  // like "string".
  switch (primitiveTypeIndex(field.Type)) {
    // Drops whatever was offered, so 3.5 under "null" gives an empty value and no error.
    case kNull: return base::Value();
    case kDecimal32:
    case kDecimal64:
    case kDecimal128:
      logging::Error(
          "AMQP type '{}' in field '{}' is currently unsupported, returning value {} without "
          "casting",
          field.Type, field.Name, valueToCast.ToString());
      // Has to follow the log call, since forwarding an rvalue may leave nothing to print.
      return std::forward<V>(valueToCast);
    case kBoolean: return assertKind<bool>(field, std::forward<V>(valueToCast));
    case kUbyte: return assertKind<uint8_t>(field, std::forward<V>(valueToCast));
    case kUshort: return assertKind<uint16_t>(field, std::forward<V>(valueToCast));
    case kUint: return assertKind<uint32_t>(field, std::forward<V>(valueToCast));
    case kUlong:
    case kTimestamp: return assertKind<uint64_t>(field, std::forward<V>(valueToCast));
    case kByte: return assertKind<int8_t>(field, std::forward<V>(valueToCast));
    case kShort: return assertKind<int16_t>(field, std::forward<V>(valueToCast));
    case kInt:
    case kChar: return assertKind<int32_t>(field, std::forward<V>(valueToCast));
    case kLong: return assertKind<int64_t>(field, std::forward<V>(valueToCast));
    case kFloat: return assertKind<float>(field, std::forward<V>(valueToCast));
    case kDouble: return assertKind<double>(field, std::forward<V>(valueToCast));
    case kUuid: return assertKind<base::Uuid>(field, std::forward<V>(valueToCast));
    case kBinary: return assertKind<base::Bytes>(field, std::forward<V>(valueToCast));
    case kString:
    case kSymbol: return assertKind<std::string>(field, std::forward<V>(valueToCast));
    case kList:
    case kArray: return assertKind<base::List>(field, std::forward<V>(valueToCast));
    case kMap: return assertKind<base::Map>(field, std::forward<V>(valueToCast));
    default: return base::Fail(unknownType(field));
  }
}

}  // namespace

// The optional separates unreadable text from false: "0" gives an optional that is set and holds
// false. Callers have to test for presence before they use the value.
std::optional<bool> parseBoolText(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return std::nullopt;
}

template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  std::string_view body = text;
  // Unsigned types skip this step, so a plus sign reaches from_chars and is refused there, as is a
  // minus.
  if constexpr (std::is_signed_v<T>) {
    if (!body.empty() && body[0] == '+') {
      body.remove_prefix(1);
      // Without this, "+-7" would lose its plus and be read as -7.
      if (!body.empty() && body[0] == '-') return std::nullopt;
    }
  }
  if (body.empty()) return std::nullopt;
  T value{};
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, 10);
  // from_chars stops at the first character it cannot use, so the end test is what makes the match
  // strict: "7 " reads 7 but stops one character early and fails. "256" for uint8 is consumed
  // whole and fails on the error code instead.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

// The template body is in this source file, so other translation units can link only against the
// types instantiated here. A further integer type needs its own line.
template std::optional<uint8_t> parseDecimal<uint8_t>(std::string_view);
template std::optional<uint16_t> parseDecimal<uint16_t>(std::string_view);
template std::optional<uint32_t> parseDecimal<uint32_t>(std::string_view);
template std::optional<uint64_t> parseDecimal<uint64_t>(std::string_view);
template std::optional<int8_t> parseDecimal<int8_t>(std::string_view);
template std::optional<int16_t> parseDecimal<int16_t>(std::string_view);
template std::optional<int32_t> parseDecimal<int32_t>(std::string_view);
template std::optional<int64_t> parseDecimal<int64_t>(std::string_view);

// Shares the lookup with the conversions, so a name counts as primitive exactly when they
// recognise it.
bool Field::HasPrimitiveType() const { return primitiveTypeIndex(Type) != kNotPrimitive; }

// Has to mirror assertPrimitive case by case. Callers may skip VerifyType on the strength of this
// answer, so a kind listed here but refused there would get through unchecked.
std::optional<base::Kind> acceptedKind(std::string_view type) {
  switch (primitiveTypeIndex(type)) {
    case kBoolean: return base::Kind::kBool;
    case kUbyte: return base::Kind::kUint8;
    case kUshort: return base::Kind::kUint16;
    case kUint: return base::Kind::kUint32;
    case kUlong:
    case kTimestamp: return base::Kind::kUint64;
    case kByte: return base::Kind::kInt8;
    case kShort: return base::Kind::kInt16;
    case kInt:
    case kChar: return base::Kind::kInt32;
    case kLong: return base::Kind::kInt64;
    case kFloat: return base::Kind::kFloat;
    case kDouble: return base::Kind::kDouble;
    case kUuid: return base::Kind::kUuid;
    case kBinary: return base::Kind::kBytes;
    case kString:
    case kSymbol: return base::Kind::kString;
    case kList:
    case kArray: return base::Kind::kList;
    case kMap: return base::Kind::kMap;
    default: return std::nullopt;  // null, the decimals, unknown names
  }
}

template <typename T>
base::Result<base::Value> TEST_AssertOrErr(const Field& field, const base::Value& valueToAssert) {
  // Passes an lvalue, so a value that passes is copied into the result.
  return assertKind<T>(field, valueToAssert);
}

// One line for each kind that assertPrimitive checks, so the tests can link against the template.
template base::Result<base::Value> TEST_AssertOrErr<bool>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<uint8_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<uint16_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<uint32_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<uint64_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<int8_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<int16_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<int32_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<int64_t>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<float>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<double>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<base::Uuid>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<base::Bytes>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<std::string>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<base::List>(const Field&, const base::Value&);
template base::Result<base::Value> TEST_AssertOrErr<base::Map>(const Field&, const base::Value&);

base::Result<base::Value> TEST_AssertPrimitiveType(const Field& field,
                                                   const base::Value& valueToCast) {
  return assertPrimitive(field, valueToCast);
}

namespace {

// Parses text into the kind of field.Type (see TEST_ParseStringWithAMQPType).
base::Result<base::Value> parseStringWithAMQPType(const Field& field,
                                                  const std::string& valueToCast) {
  const std::string& s = valueToCast;
  // Only booleans, integers and floats are parsed. The digits "1700000000000" under "timestamp"
  // stay a string, although the kind check for that type wants a uint64.
  switch (primitiveTypeIndex(field.Type)) {
    case kBoolean:
      // Tests whether a value was read, not whether it is true, so "false" also returns from here.
      if (auto b = parseBoolText(s)) return base::Value(*b);
      return base::Fail(parseFailure(s, "bool"));
    case kUbyte: return parseAs<uint8_t>(s, "uint8");
    case kUshort: return parseAs<uint16_t>(s, "uint16");
    case kUint: return parseAs<uint32_t>(s, "uint32");
    case kUlong: return parseAs<uint64_t>(s, "uint64");
    case kByte: return parseAs<int8_t>(s, "int8");
    case kShort: return parseAs<int16_t>(s, "int16");
    case kInt: return parseAs<int32_t>(s, "int32");
    case kLong: return parseAs<int64_t>(s, "int64");
    case kFloat:
      if (auto f = parseFloat<float>(s)) return base::Value(*f);
      return base::Fail(parseFailure(s, "float32"));
    case kDouble:
      if (auto f = parseFloat<double>(s)) return base::Value(*f);
      return base::Fail(parseFailure(s, "float64"));
    // Kept apart from the default, which would otherwise pass text through under a misspelt type
    // name.
    case kNotPrimitive: return base::Fail(unknownType(field));
    default:
      // null, char, timestamp, uuid, binary, string, symbol, list, map, array
      // and the decimals: the text goes on as it is (an AMQP string).
      logUnexpected(field, s);
      return base::Value(s);
  }
}

template <typename V>
base::Result<base::Value> verify(const Field& field, V&& value) {
  // assertPrimitive moves an rvalue only when it succeeds, so `value` is
  // still intact below.
  auto asserted = assertPrimitive(field, std::forward<V>(value));
  // Also the way out for empty values, "null" and the decimals, none of which reach the parser.
  if (asserted) return asserted;
  // The check's own error, naming the field, value and kinds, is kept only in this debug entry;
  // callers see the error of the second stage.
  logging::WithError(asserted.error())
      .Debug("failed to assert type for field {}. attempting to parse instead.", field);
  if (const std::string* text = value.template get_if<std::string>()) {
    // Text under an unknown type name gets here too and fails again in the parser, this time with
    // an error that is returned.
    return parseStringWithAMQPType(field, *text);
  }
  return base::Fail(kErrNoParser);
}

}  // namespace

base::Result<base::Value> TEST_ParseStringWithAMQPType(const Field& field,
                                                       const std::string& valueToCast) {
  return parseStringWithAMQPType(field, valueToCast);
}

// V is deduced as a const reference here, so forwarding copies and the caller's value is left
// unchanged.
base::Result<base::Value> VerifyType(const Field& field, const base::Value& value) {
  return verify(field, value);
}

base::Result<base::Value> VerifyType(const Field& field, base::Value&& value) {
  // The named parameter is itself an lvalue, so std::move is needed to select the moving path.
  return verify(field, std::move(value));
}

}  // namespace enumeration_files
