// EnumerationV1: one loaded enumeration file, the YAML document that fixes,
// field by field, the ordered value list of an outgoing measurements or
// counters message.
//
// Records are plain values. After loading they are shared as
// std::shared_ptr<const EnumerationV1> and never changed again, so any number
// of tasks may read them at the same time without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "libs/base/value.h"

namespace enumeration_files {

// Free-form metadata: text keys to values that keep their YAML type (an
// unquoted 1.2 is a double, "1.2" is text, 7 is an int64, true a bool, an
// empty value is empty; sequences are lists, nested mappings base::Map).
using Metadata = base::StringMap;

// The document-level metadata key compared with an installed specification.
inline constexpr const char* kSpecificationVersionKey = "specification_version";

struct EnumValue {
  std::string Name;
  int64_t Value = 0;
  bool operator==(const EnumValue&) const = default;
};

struct Field {
  std::string Name;             // value looked up; unused on bitfield parents
  std::string Type;             // AMQP type name, "enum", "booleans" or "antivalents"
  std::string Description;      // documentation only
  std::vector<Field> Fields;    // subfields of "booleans" / "antivalents"
  std::vector<EnumValue> Enum;  // documentation only
  enumeration_files::Metadata Metadata;

  // True when Type is one of the 24 AMQP primitive type names (exact match).
  bool HasPrimitiveType() const;
  bool operator==(const Field&) const = default;
};

struct Header {
  std::string Identifier;    // published as "enumeration"
  std::string RollingStock;  // informational
  std::string Version;       // the enumeration's own version
  bool operator==(const Header&) const = default;
};

struct EnumerationV1 {
  std::string Version;  // format version, must be "1.0.0"
  enumeration_files::Header Header;
  enumeration_files::Metadata Metadata;
  std::vector<Field> Fields;

  // The "specification_version" metadata when it is text; nullopt when it is
  // absent or of another YAML type (a number, a list, ...). A caller that
  // compares versions treats nullopt as a mismatch.
  std::optional<std::string> SpecificationVersion() const;
  // The "specification_version" metadata as it was written (any kind);
  // empty when absent.
  base::Value SpecificationVersionValue() const;
  bool operator==(const EnumerationV1&) const = default;
};

// The default text form of a field ("%v"), used in diagnostic log lines:
// {Name:speed Type:double Description: Fields:[] Enum:[] Metadata:map[]}.
std::string ToString(const Field& field);

}  // namespace enumeration_files

template <>
struct fmt::formatter<enumeration_files::Field> : fmt::formatter<std::string_view> {
  auto format(const enumeration_files::Field& f, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(enumeration_files::ToString(f), ctx);
  }
};
