/*
 * Renders one log record as a single line, in JSON or in a key=value text form. FormatRecord
 * gathers the fixed values and the record's fields, orders the fields by key and passes each value
 * to the escaping helpers of the chosen layout. Both escapers walk the text by UTF-8 sequence
 * through Utf8Len: valid multi-byte characters are recognised whole, each invalid byte becomes an
 * escaped U+FFFD, and newlines and other control characters below 0x20 are escaped.
 * QualifiedFunctionName separately cuts a compiler signature down to the name. No state is kept
 * between calls.
 */
#include "libs/logging/layout.h"

#include <algorithm>
#include <cmath>

#include "libs/base/timestamp.h"

namespace logging {
namespace {

bool IsBareChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = s[i];
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  // clang-format off
  if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
  else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
  else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
  else return 0;
  // clang-format on
  if (i + n > s.size()) return 0;
  // Each continuation byte adds six bits: E2 82 AC gives 2, then 0x82, then 0x20AC.
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
  // which fits in one byte, so the result is 0.
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Double-quoted with backslash escapes (text layout).
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = Utf8Len(s, i);
    // Advances by one byte only, so a valid character right after a bad byte is still kept.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{:04x}", c);
        else out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

void AppendTextValue(std::string& out, std::string_view v) {
  // all_of is true for an empty value, so that is written as nothing, without quotes. api/v1 stays
  // bare; a b becomes "a b".
  if (std::all_of(v.begin(), v.end(), [](char c) { return IsBareChar(c); })) {
    out.append(v);
  } else {
    AppendQuoted(out, v);
  }
}

// JSON string with <, > and & escaped as \u003c, \u003e, \u0026.
void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      std::string_view seq = s.substr(i, n);
      // U+2028 and U+2029 are valid in JSON strings but end a line in older JavaScript, so they
      // are escaped.
      if (seq == "\xE2\x80\xA8") out += "\\u2028";
      else if (seq == "\xE2\x80\xA9") out += "\\u2029";
      else out.append(seq);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

void AppendJsonValue(std::string& out, const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kNone: out += "null"; return;
    case base::Kind::kBool:
    case base::Kind::kUint8:
    case base::Kind::kUint16:
    case base::Kind::kUint32:
    case base::Kind::kUint64:
    case base::Kind::kInt8:
    case base::Kind::kInt16:
    case base::Kind::kInt32:
    case base::Kind::kInt64: out += v.ToString(); return;
    case base::Kind::kFloat:
    case base::Kind::kDouble: {
      double d = v.is<float>() ? v.as<float>() : v.as<double>();
      // JSON has no literal for NaN or infinity, so those are written as strings.
      if (std::isfinite(d)) {
        out += v.ToString();
      } else {
        AppendJsonString(out, v.ToString());
      }
      return;
    }
    // The remaining kinds, containers included, become one JSON string of their text form, not
    // nested JSON.
    default: AppendJsonString(out, v.ToString());
  }
}

}  // namespace

// Cuts twice: first where the parameters begin, then where the name begins. For std::map<int, int>
// (anonymous namespace)::f(int) the first cut drops (int); the second ignores the spaces inside <>
// and inside the parentheses, starts after the space between them, and gives (anonymous
// namespace)::f.
std::string QualifiedFunctionName(std::string_view sig) {
  // Find the opening parenthesis of the parameter list: the first '(' at
  // template depth 0 that does not open "(anonymous namespace)".
  int depth = 0;
  size_t params = std::string_view::npos;
  for (size_t i = 0; i < sig.size(); ++i) {
    char c = sig[i];
    if (c == '<') ++depth;
    else if (c == '>') --depth;
    else if (c == '(' && depth == 0) {
      if (sig.substr(i).starts_with("(anonymous namespace)")) {
        // Stops on the closing parenthesis; the loop's ++i then steps past it.
        i += std::string_view("(anonymous namespace)").size() - 1;
        continue;
      }
      params = i;
      break;
    }
  }
  std::string_view head = sig.substr(0, params);
  // The name starts after the last space at depth 0 (after the return type).
  depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    if (c == '<' || c == '(') ++depth;
    else if (c == '>' || c == ')') --depth;
    else if (c == ' ' && depth == 0 && !head.substr(i + 1).starts_with("namespace)")) start = i + 1;
  }
  return std::string(head.substr(start));
}

std::string FormatRecord(Layout layout, const Record& r) {
  std::string out;
  out.reserve(256);
  const std::vector<Field> empty;
  const std::vector<Field>& fields = r.fields ? *r.fields : empty;
  if (layout == Layout::kJson) {
    // Keys in ascending byte order; colliding field names get "fields.".
    std::vector<std::pair<std::string, const base::Value*>> pairs;
    // pairs holds pointers, so these values need to live until the line is built.
    base::Value time_v = base::FormatLocalMillis(r.time);
    base::Value level_v = std::string(LevelName(r.level));
    base::Value msg_v = r.message;
    base::Value func_v = r.function;
    base::Value file_v = r.file;
    pairs.emplace_back("@timestamp", &time_v);
    pairs.emplace_back("level", &level_v);
    pairs.emplace_back("message", &msg_v);
    pairs.emplace_back("func", &func_v);
    pairs.emplace_back("file", &file_v);
    for (const Field& f : fields) {
      std::string key = f.key;
      if (key == "@timestamp" || key == "message" || key == "level" || key == "func" ||
          key == "file") {
        key.insert(0, "fields.");
      }
      // The search skips the five fixed pairs, which renamed fields cannot match.
      auto it =
          std::find_if(pairs.begin() + 5, pairs.end(), [&](auto& p) { return p.first == key; });
      if (it != pairs.end()) it->second = &f.value;  // a later field of the same name wins
      else pairs.emplace_back(std::move(key), &f.value);
    }
    // Keys are unique by now, so an unstable sort still gives one fixed order.
    std::sort(pairs.begin(), pairs.end(), [](auto& a, auto& b) { return a.first < b.first; });
    out += '{';
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i) out += ',';
      AppendJsonString(out, pairs[i].first);
      out += ':';
      AppendJsonValue(out, *pairs[i].second);
    }
    out += "}\n";
    return out;
  }
  out += "time=";
  out += '"';
  out +=
      layout == Layout::kText ? base::FormatLocalMillis(r.time) : base::FormatLocalSeconds(r.time);
  out += '"';
  out += " level=";
  out += LevelName(r.level);
  if (!r.message.empty()) {
    out += " msg=";
    AppendTextValue(out, r.message);
  }
  if (!r.function.empty()) {
    out += " func=";
    AppendTextValue(out, r.function);
    out += " file=";
    AppendTextValue(out, r.file);
  }
  std::vector<const Field*> sorted;
  sorted.reserve(fields.size());
  for (const Field& f : fields) sorted.push_back(&f);
  // Duplicate keys are all kept here, unlike in JSON; the stable sort leaves them in the order
  // they were added.
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->key < b->key; });
  for (const Field* f : sorted) {
    out += ' ';
    out += f->key;
    out += '=';
    AppendTextValue(out, f->value.ToString());
  }
  out += '\n';
  return out;
}

}  // namespace logging
