/*
 * Turns YAML text into an EnumerationV1 record and checks its header. Parse lets yaml-cpp build
 * the node tree, then a Decoder walks it: records go through one strict mapping routine with a
 * handler for each declared key, while metadata goes through a generic path that keeps YAML types.
 * A problem found on the way is thrown as DecodeFailure and becomes an error value in Parse, so
 * callers see no exception. The walk shares one budget of depth and nodes. Validate is a separate
 * step that the caller has to run after a successful Parse.
 */
#include "libs/tmx_amqp/enumeration_files/parse.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "libs/config/yaml_budget.h"

namespace enumeration_files {
namespace {

// yaml-cpp expands the short form, such as !!int, to these full names, so the comparisons with
// Tag() need them in full.
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

// A decoding failure, thrown only inside this file and turned into an error
// value by Parse.
struct DecodeFailure {
  std::string reason;
};

[[noreturn]] void fail(const YAML::Node& at, std::string what) {
  throw DecodeFailure{fmt::format("line {}: {}", at.Mark().line + 1, what)};
}

std::string_view kindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Sequence: return "sequence";
    case YAML::NodeType::Map: return "mapping";
    case YAML::NodeType::Scalar: return "scalar";
    default: return "null";
  }
}

// yaml-cpp tags an unquoted scalar without an explicit tag as "?" and a quoted one as "!". This is
// what tells 5 from "5", since Scalar() returns the same text for both.
bool isPlain(const YAML::Node& n) { return n.Tag() == "?"; }

// Integers as the YAML core schema writes them: [-+]digits, 0x.., 0o...
std::optional<base::Value> resolveInt(std::string_view s) {
  // Sign and base prefix are stripped first and the rest is read as an unsigned magnitude. For
  // "-0x1F" that is neg = true, base 16 and "1F", giving 31 and then -31. A leading zero alone
  // does not mean octal: "010" is 10.
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // The size check demands at least one character after the prefix. A bare "0x" therefore stays
  // decimal and is refused below, because the number ends at the x.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'o')) {
    base = body[1] == 'x' ? 16 : 8;
    body.remove_prefix(2);
  }
  if (body.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), magnitude, base);
  // Both checks are needed: ec catches a magnitude beyond 64 bits, and the end position catches
  // trailing text, as in "1.0.0", where reading stops at the first point.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // int64_t is preferred, and uint64_t is used only for what does not fit it. So 7 is signed,
  // while 18446744073709551615 comes back unsigned.
  if (!neg) {
    if (magnitude <= kMaxPos) return base::Value(static_cast<int64_t>(magnitude));
    return base::Value(magnitude);
  }
  if (magnitude <= kMaxPos) return base::Value(-static_cast<int64_t>(magnitude));
  // The lowest int64_t has a magnitude one above the highest, so it cannot be made by negating a
  // positive int64_t and gets its own case. Anything lower has no integer form here.
  if (magnitude == kMaxPos + 1) return base::Value(std::numeric_limits<int64_t>::min());
  return std::nullopt;
}

bool isDecimalFloat(std::string_view s) {
  // Accepts an optional sign, digits with at most one point, and an optional exponent that must
  // have digits. ".5", "5." and "1e3" pass; ".", "1e" and "1.0.0" do not. Plain integers pass too,
  // which matters for the order of attempts in scalar(). The check also keeps words such as "inf"
  // and "nan" away from from_chars, which would accept them.
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t intDigits = 0, fracDigits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++intDigits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++fracDigits;
  }
  if (intDigits + fracDigits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  return i == s.size();
}

std::optional<base::Value> resolveFloat(std::string_view s) {
  static constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::string_view w : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    if (s == w) return base::Value(kInf);
  }
  for (std::string_view w : {"-.inf", "-.Inf", "-.INF"}) {
    if (s == w) return base::Value(-kInf);
  }
  for (std::string_view w : {".nan", ".NaN", ".NAN"}) {
    if (s == w) return base::Value(std::numeric_limits<double>::quiet_NaN());
  }
  if (!isDecimalFloat(s)) return std::nullopt;
  std::string_view digits = s;
  // std::from_chars takes a leading minus but no plus. Removing the plus is safe to do without a
  // length test, as isDecimalFloat has already required a digit.
  if (digits[0] == '+') digits.remove_prefix(1);
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  if (end != digits.data() + digits.size()) return std::nullopt;
  // On this error from_chars leaves d unchanged and does not say which end of the range was
  // passed. strtod does: "1e400" comes back huge and becomes infinity, "-1e-400" comes back tiny
  // and becomes -0.0.
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, as YAML readers do.
    double approx = std::strtod(std::string(digits).c_str(), nullptr);
    d = std::fabs(approx) > 1 ? std::copysign(kInf, approx) : std::copysign(0.0, approx);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return base::Value(d);
}

std::optional<bool> resolveBool(std::string_view s) {
  // Only these spellings count as booleans, so yes, no, on and off stay text.
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

bool isNullWord(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Walks one document and fills the record. The node budget is a member and is not reset between
// calls, so each document needs a Decoder of its own. Methods take the depth of their node and
// pass a larger one down.
class Decoder {
 public:
  EnumerationV1 document(const YAML::Node& root) {
    EnumerationV1 out;
    // The handlers capture out by reference, which holds because mapping calls them before it
    // returns. A key that is absent runs no handler and leaves its member at the default.
    mapping(root, "EnumerationV1", 0,
            {{"version", [&](const YAML::Node& v, int d) { text(v, out.Version, d); }},
             {"header", [&](const YAML::Node& v, int d) { header(v, out.Header, d); }},
             {"metadata", [&](const YAML::Node& v, int d) { metadata(v, out.Metadata, d); }},
             {"fields", [&](const YAML::Node& v, int d) { fields(v, out.Fields, d); }}});
    return out;
  }

 private:
  using KeyHandler = std::function<void(const YAML::Node&, int)>;
  // Ties a declared key to the code that decodes its value. The handler receives the value node
  // and that node's depth.
  struct Key {
    std::string_view name;
    KeyHandler handle;
  };

  // Aliases could expand a small file into an enormous tree: the shared
  // YAML budget bounds depth and node count.
  void enter(const YAML::Node& n, int depth) {
    if (auto why = budget_.Enter(depth)) fail(n, std::string(*why));
  }

  // A mapping decoded into a record: every key declared, none twice.
  void mapping(const YAML::Node& n, std::string_view record, int depth,
               std::initializer_list<Key> keys) {
    enter(n, depth);
    // A null leaves the record at its defaults instead of failing. An empty "header:" thus
    // decodes, and it is Validate that then reports the missing identifier.
    if (n.IsNull()) return;
    if (!n.IsMap()) fail(n, fmt::format("cannot decode {} into {}", kindName(n), record));
    // Indexed by the position of the key in keys, which the loop below leaves in i; i ==
    // keys.size() means that no declared name matched.
    std::vector<bool> seen(keys.size(), false);
    for (const auto& entry : n) {
      const YAML::Node& k = entry.first;
      if (!k.IsScalar()) fail(k, fmt::format("{} key in {}", kindName(k), record));
      size_t i = 0;
      for (const Key& key : keys) {
        if (key.name == k.Scalar()) break;
        ++i;
      }
      if (i == keys.size())
        fail(k, fmt::format("field {} not found in type {}", k.Scalar(), record));
      // Iterating a yaml-cpp map yields both entries of a repeated key, so the check has to be
      // made here. It comes before the handler, so a second value never overwrites the first.
      if (seen[i]) fail(k, fmt::format("mapping key \"{}\" already defined", k.Scalar()));
      seen[i] = true;
      std::data(keys)[i].handle(entry.second, depth + 1);
    }
  }

  void text(const YAML::Node& n, std::string& out, int depth) {
    enter(n, depth);
    // An unquoted null or ~ gives an empty text, not the written word. Every other scalar is
    // copied as written whatever its tag, so 0x10 stays "0x10".
    if (n.IsNull()) {
      out.clear();
      return;
    }
    if (!n.IsScalar()) fail(n, fmt::format("cannot decode {} into text", kindName(n)));
    out = n.Scalar();
  }

  void integer(const YAML::Node& n, int64_t& out, int depth) {
    enter(n, depth);
    if (n.IsNull()) {
      out = 0;
      return;
    }
    std::optional<base::Value> v;
    // A quoted "1" carries the tag "!" and is not tried, so it fails below as a word would. A
    // value above the int64_t range resolves to uint64_t and is refused by the type check.
    if (n.IsScalar() && (isPlain(n) || n.Tag() == kIntTag)) v = resolveInt(n.Scalar());
    if (!v || !v->is<int64_t>()) {
      fail(n, fmt::format("cannot decode {} `{}` into int64", kindName(n),
                          n.IsScalar() ? n.Scalar() : ""));
    }
    out = v->as<int64_t>();
  }

  void header(const YAML::Node& n, Header& out, int depth) {
    mapping(n, "Header", depth,
            {{"identifier", [&](const YAML::Node& v, int d) { text(v, out.Identifier, d); }},
             {"rollingstock", [&](const YAML::Node& v, int d) { text(v, out.RollingStock, d); }},
             {"version", [&](const YAML::Node& v, int d) { text(v, out.Version, d); }}});
  }

  void fields(const YAML::Node& n, std::vector<Field>& out, int depth) {
    enter(n, depth);
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) fail(n, fmt::format("cannot decode {} into a list of Field", kindName(n)));
    out.reserve(n.size());
    for (const auto& item : n) {
      // The reference stays valid while the handlers use it, because the next element is added
      // only after mapping returns. Subfields recurse into fields with their own vector, and a
      // list that contains itself through an alias is stopped by the depth limit.
      Field& f = out.emplace_back();
      mapping(item, "Field", depth + 1,
              {{"name", [&](const YAML::Node& v, int d) { text(v, f.Name, d); }},
               {"type", [&](const YAML::Node& v, int d) { text(v, f.Type, d); }},
               {"description", [&](const YAML::Node& v, int d) { text(v, f.Description, d); }},
               {"fields", [&](const YAML::Node& v, int d) { fields(v, f.Fields, d); }},
               {"enum", [&](const YAML::Node& v, int d) { enumValues(v, f.Enum, d); }},
               {"metadata", [&](const YAML::Node& v, int d) { metadata(v, f.Metadata, d); }}});
    }
  }

  void enumValues(const YAML::Node& n, std::vector<EnumValue>& out, int depth) {
    enter(n, depth);
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsSequence()) {
      fail(n, fmt::format("cannot decode {} into a list of EnumValue", kindName(n)));
    }
    out.reserve(n.size());
    for (const auto& item : n) {
      EnumValue& e = out.emplace_back();
      // Only the shape of each entry is checked. Entries are not compared with one another, so
      // repeated names or values get through decoding.
      mapping(item, "EnumValue", depth + 1,
              {{"name", [&](const YAML::Node& v, int d) { text(v, e.Name, d); }},
               {"value", [&](const YAML::Node& v, int d) { integer(v, e.Value, d); }}});
    }
  }

  void metadata(const YAML::Node& n, Metadata& out, int depth) {
    enter(n, depth);
    out.clear();
    if (n.IsNull()) return;
    if (!n.IsMap()) fail(n, fmt::format("cannot decode {} into metadata", kindName(n)));
    for (const auto& entry : n) {
      const YAML::Node& k = entry.first;
      if (!k.IsScalar()) fail(k, fmt::format("{} key in metadata", kindName(k)));
      // Keys are compared by their written text, so 1 and "1" count as the same key at this level.
      // Nested mappings in any() tell them apart by type.
      if (out.contains(k.Scalar())) {
        fail(k, fmt::format("mapping key \"{}\" already defined", k.Scalar()));
      }
      out.emplace(k.Scalar(), any(entry.second, depth + 1));
    }
  }

  // Any YAML value, keeping its type.
  base::Value any(const YAML::Node& n, int depth) {
    enter(n, depth);
    switch (n.Type()) {
      case YAML::NodeType::Scalar: return scalar(n);
      case YAML::NodeType::Sequence: {
        base::List list;
        list.reserve(n.size());
        for (const auto& item : n) list.push_back(any(item, depth + 1));
        return list;
      }
      case YAML::NodeType::Map: {
        base::Map map;
        // base::Map is filled by appending pairs, so duplicates have to be tracked separately. The
        // type name is part of the entry, which lets the number 1 and the text "1" stand side by
        // side as keys.
        std::unordered_set<std::string> seen;
        for (const auto& entry : n) {
          base::Value key = any(entry.first, depth + 1);
          if (!seen.insert(key.TypeName() + ":" + key.ToString()).second) {
            fail(entry.first, fmt::format("mapping key \"{}\" already defined", key.ToString()));
          }
          map.push_back({std::move(key), any(entry.second, depth + 1)});
        }
        return map;
      }
      default: return {};
    }
  }

  static base::Value scalar(const YAML::Node& n) {
    const std::string& s = n.Scalar();
    const std::string& tag = n.Tag();
    // Explicit tags are settled before any guessing. A quoted scalar is text whatever it looks
    // like, and an explicit !!int, !!float or !!bool that does not fit its text is an error, not a
    // fallback to text.
    if (tag == "!" || tag == kStrTag) return s;
    if (tag == kNullTag) return {};
    if (tag == kIntTag) {
      if (auto v = resolveInt(s)) return *v;
      fail(n, fmt::format("cannot decode `{}` as !!int", s));
    }
    if (tag == kFloatTag) {
      if (auto v = resolveFloat(s)) return *v;
      // Decimal integers were already taken by resolveFloat, so this mainly serves the prefixed
      // forms: !!float 0x10 becomes 16.0.
      if (auto v = resolveInt(s)) {
        if (v->is<int64_t>()) return static_cast<double>(v->as<int64_t>());
        return static_cast<double>(v->as<uint64_t>());
      }
      fail(n, fmt::format("cannot decode `{}` as !!float", s));
    }
    if (tag == kBoolTag) {
      if (auto b = resolveBool(s)) return *b;
      fail(n, fmt::format("cannot decode `{}` as !!bool", s));
    }
    if (!isPlain(n)) return s;  // any other explicit tag: keep the text
    // The order decides the type. Integers must be tried before floats, because resolveFloat
    // accepts "7" as well and would turn every whole number into a double. An integer too large
    // for 64 bits falls through to a double, and "1.0.0" fits nothing and stays text.
    if (isNullWord(s)) return {};
    if (auto b = resolveBool(s)) return *b;
    if (auto v = resolveInt(s)) return *v;
    if (auto v = resolveFloat(s)) return *v;
    return s;
  }

  config::YamlBudget budget_;
};

}  // namespace

base::Result<EnumerationV1> Parse(std::string_view document) {
  try {
    YAML::Node root = YAML::Load(std::string(document));
    if (!root.IsDefined() || root.IsNull()) {
      return base::Fail("unmarshalling error: empty document");
    }
    return Decoder().document(root);
  } catch (const DecodeFailure& e) {
    // DecodeFailure does not derive from std::exception, so without a handler of its own it would
    // end in the catch-all and lose its line and reason.
    return base::Fail("unmarshalling error: " + e.reason);
  } catch (const YAML::Exception& e) {
    return base::Fail(fmt::format("unmarshalling error: {}", e.what()));
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("unmarshalling error: {}", e.what()));
  } catch (...) {
    return base::Fail("unmarshalling error: unknown failure");
  }
}

base::Result<EnumerationV1> Parse(std::istream& reader) {
  std::string data;
  try {
    // These iterators read the stream buffer directly, past the stream's own error handling, so an
    // exception from the buffer arrives here instead of being turned into a stream flag.
    data.assign(std::istreambuf_iterator<char>(reader), std::istreambuf_iterator<char>());
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("read error: {}", e.what()));
  }
  if (reader.bad()) return base::Fail("read error: the stream failed");
  return Parse(std::string_view(data));
}

base::Status Validate(const EnumerationV1& enumeration) {
  // The match is exact: "1.0" and "1.0.0 " with a trailing space are refused. Quoting makes no
  // difference, since Parse keeps the written text in both cases.
  if (enumeration.Version != "1.0.0") {
    return base::Fail("validation failure, only version 1.0.0 is supported");
  }
  if (enumeration.Header.Identifier.empty()) {
    return base::Fail("validation failure, identifier missing");
  }
  if (enumeration.Header.RollingStock.empty()) {
    return base::Fail("validation failure, rollingstock missing");
  }
  if (enumeration.Header.Version.empty()) {
    return base::Fail("validation failure, version metadata missing");
  }
  return {};
}

}  // namespace enumeration_files
