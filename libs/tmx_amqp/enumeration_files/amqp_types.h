// Conversion of a looked-up value to the AMQP primitive type that an
// enumeration field names.
//
// The AMQP encoder picks the wire type from a value's kind, so a field's value
// must arrive in exactly the kind its type name maps to. Only the kind itself
// passes; text is the one kind that is parsed into another (strict decimal
// integers, correctly rounded floats, the fixed boolean spellings). Nothing
// converts between numeric kinds: a uint8 offered to a "ushort" field fails.
//
// Pure functions (apart from log entries); safe on any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "libs/base/error.h"
#include "libs/base/value.h"
#include "libs/tmx_amqp/enumeration_files/enumeration.h"

namespace enumeration_files {

// The accepted AMQP type names, in their fixed order.
inline constexpr std::array<std::string_view, 24> ampq10PrimitiveTypes = {
    "null",      "boolean", "ubyte",  "ushort", "uint",      "ulong",     "byte",       "short",
    "int",       "long",    "float",  "double", "decimal32", "decimal64", "decimal128", "char",
    "timestamp", "uuid",    "binary", "string", "symbol",    "list",      "map",        "array"};

// The value of `field` in the kind its AMQP type requires. Kind mismatches
// are retried by parsing when the value is text (after one debug log entry);
// a non-text mismatch fails with "there currently exists no function to parse
// this type".
base::Result<base::Value> VerifyType(const Field& field, const base::Value& value);
// The same, taking the value over instead of copying it when it passes.
base::Result<base::Value> VerifyType(const Field& field, base::Value&& value);

// The value kind that the primitive type name `type` accepts unchanged (the
// kind of the TEST_AssertOrErr member that serves it). nullopt for "null", the
// decimal types and names outside the table: their values always take
// VerifyType's full path. A value of this kind passes VerifyType as it is,
// without any log entry, so callers may skip VerifyType for it.
std::optional<base::Kind> acceptedKind(std::string_view type);

// ---- Test seams: the building blocks of VerifyType -------------------------

// Picks the TEST_AssertOrErr member for field.Type; "null" gives no value, the
// decimal types pass the value through with an error-level log entry; any
// other name fails with "field '%s' has an unknown AMQP type: %s".
base::Result<base::Value> TEST_AssertPrimitiveType(const Field& field,
                                                   const base::Value& valueToCast);

// One check per value kind T: empty gives empty, a T passes unchanged, any
// other kind fails naming the field, its type, the value and the kind wanted.
template <typename T>
base::Result<base::Value> TEST_AssertOrErr(const Field& field, const base::Value& valueToAssert);

// Parses text into the kind of field.Type, or passes the text on (with the
// "unexpected" error-level log entry) for types that have no text form.
base::Result<base::Value> TEST_ParseStringWithAMQPType(const Field& field,
                                                       const std::string& valueToCast);

// The boolean spellings shared with the bitfields: "1", "t", "T", "TRUE",
// "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> parseBoolText(std::string_view text);

// Strict decimal integer text of exactly the range of T: no blanks, no base
// prefix, no separators; signed types accept one leading '+' or '-',
// unsigned types no sign at all.
template <typename T>
std::optional<T> parseDecimal(std::string_view text);

}  // namespace enumeration_files
