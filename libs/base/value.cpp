/*
 * Turns a Value into its default text and its type name. ToString starts an empty string and hands
 * it to Append, which visits the held alternative with Appender; lists and maps call Append again
 * for their elements, so nested values extend the same string. FloatText handles both float
 * widths, and TypeName is a table lookup by variant index.
 */
#include "libs/base/value.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace base {
namespace {

void Append(std::string& out, const Value& v);

// Shortest round-trip digits in the usual %v layout: exponent form when the
// decimal exponent is below -4 or at least 6 (1e+06, 123456, 1.5e-05).
template <typename F>
std::string FloatText(F f) {
  // NaN and infinities leave first because their to_chars text has no exponent to split off below.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);  // [-]d[.ddd]e[+-]XX
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  std::string out = neg ? "-" : "";
  // The digits carry no point, so 1.5e-05 arrives as "15" with exp -5 and gets its point back
  // after the first digit.
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += fmt::format("e{}{:02}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    // 0.0001 is digit "1" with exp -4: three zeros after the point, then the digit.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    // Pads the integer part when there are fewer digits than places: 1000 is digit "1" with exp 3,
    // so three zeros follow.
    out.append(int_len - digits.size(), '0');
  } else {
    out += digits.substr(0, int_len);
    out += '.';
    out += digits.substr(int_len);
  }
  return out;
}

void AppendUuid(std::string& out, const Uuid& u) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < u.bytes.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 grouping in hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[u.bytes[i] >> 4];
    out += kHex[u.bytes[i] & 0xF];
  }
}

struct Appender {
  std::string& out;
  void operator()(std::monostate) const { out += "<nil>"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(uint8_t n) const { out += fmt::format("{}", n); }
  void operator()(int8_t n) const { out += fmt::format("{}", n); }
  template <typename N>
    requires std::is_integral_v<N>
  void operator()(N n) const {
    out += fmt::format("{}", n);
  }
  // Kept apart from double so the shortest digits are found at float precision: 0.1f prints 0.1,
  // while widened first it would show the float's rounding error.
  void operator()(float f) const { out += FloatText(f); }
  void operator()(double f) const { out += FloatText(f); }
  void operator()(const std::string& s) const { out += s; }
  void operator()(const Bytes& b) const {
    out += '[';
    for (size_t i = 0; i < b.size(); ++i) {
      if (i) out += ' ';
      out += fmt::format("{}", b[i]);
    }
    out += ']';
  }
  void operator()(const Uuid& u) const { AppendUuid(out, u); }
  void operator()(const List& l) const {
    out += '[';
    for (size_t i = 0; i < l.size(); ++i) {
      if (i) out += ' ';
      Append(out, l[i]);
    }
    out += ']';
  }
  void operator()(const Map& m) const {
    out += "map[";
    for (size_t i = 0; i < m.size(); ++i) {
      if (i) out += ' ';
      Append(out, m[i].key);
      out += ':';
      Append(out, m[i].value);
    }
    out += ']';
  }
  // Entries come out in key order, since std::map sorts them; Map above prints in stored order.
  void operator()(const StringMap& m) const {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      Append(out, v);
    }
    out += ']';
  }
};

void Append(std::string& out, const Value& v) { std::visit(Appender{out}, v.storage()); }

}  // namespace

std::string Value::ToString() const {
  std::string out;
  Append(out, *this);
  return out;
}

// The table is indexed by the variant's index, so its entries must stay in the order of
// Value::Storage and Kind. A new alternative needs a name at the same place.
std::string Value::TypeName() const {
  // clang-format off
  static constexpr const char* kNames[] = {
      "<nil>",   "bool",    "uint8",   "uint16", "uint32",          "uint64",
      "int8",    "int16",   "int32",   "int64",  "float32",         "float64",
      "string",  "[]uint8", "UUID",    "[]interface {}", "map[interface {}]interface {}",
      "map[string]interface {}",
  };
  // clang-format on
  return kNames[storage_.index()];
}

std::string FormatTextList(const std::vector<std::string>& texts) {
  return fmt::format("[{}]", fmt::join(texts, " "));
}

}  // namespace base
