/*
 * Renders a field and its nested subfields as one line of text, and reads the specification
 * version from an enumeration's metadata.
 */
#include "libs/tmx_amqp/enumeration_files/enumeration.h"

#include <fmt/format.h>

namespace enumeration_files {
namespace {

void appendField(std::string& out, const Field& f) {
  // Doubled braces are fmt's escape for a literal brace.
  out += fmt::format("{{Name:{} Type:{} Description:{} Fields:[", f.Name, f.Type, f.Description);
  for (size_t i = 0; i < f.Fields.size(); ++i) {
    if (i) out += ' ';
    // Subfields use the same form, so nesting of any depth is written in place.
    appendField(out, f.Fields[i]);
  }
  out += "] Enum:[";
  for (size_t i = 0; i < f.Enum.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{{{} {}}}", f.Enum[i].Name, f.Enum[i].Value);
  }
  out += "] Metadata:";
  out += base::Value(f.Metadata).ToString();
  out += '}';
}

}  // namespace

std::optional<std::string> EnumerationV1::SpecificationVersion() const {
  auto it = Metadata.find(kSpecificationVersionKey);
  if (it == Metadata.end()) return std::nullopt;
  // An unquoted 1.2 is stored as a double and therefore gives nullopt, although
  // SpecificationVersionValue still returns it.
  if (const std::string* text = it->second.get_if<std::string>()) return *text;
  return std::nullopt;
}

base::Value EnumerationV1::SpecificationVersionValue() const {
  auto it = Metadata.find(kSpecificationVersionKey);
  return it == Metadata.end() ? base::Value() : it->second;
}

std::string ToString(const Field& field) {
  std::string out;
  appendField(out, field);
  return out;
}

}  // namespace enumeration_files
