#include "internal/vendor/documents.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

namespace vendor {
namespace {

// A decimal unsigned 64-bit integer: digits only, no sign, no blanks.
std::optional<uint64_t> parseUint64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

bool isDigits(std::string_view s, bool hex) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    if (!ok) return false;
  }
  return true;
}

// Syntax check of a decimal or hexadecimal floating-point number with an
// optional sign: mantissa digits with at most one ".", an optional exponent
// ("e" for decimal, mandatory "p" for hexadecimal).
bool isFloatSyntax(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) s.remove_prefix(2);
  size_t exp = s.find_first_of(hex ? "pP" : "eE");
  std::string_view mant = s.substr(0, exp);
  if (hex && exp == std::string_view::npos) return false;
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  if (ip.empty() && fp.empty()) return false;
  if (!ip.empty() && !isDigits(ip, hex)) return false;
  if (!fp.empty() && !isDigits(fp, hex)) return false;
  if (exp != std::string_view::npos) {
    std::string_view e = s.substr(exp + 1);
    if (!e.empty() && (e[0] == '+' || e[0] == '-')) e.remove_prefix(1);
    if (!isDigits(e, false)) return false;
  }
  return true;
}

// A 64-bit float; out of range (overflow) is no number, underflow gives the
// nearest value, as strtod rounds it.
std::optional<double> parseFloat64(std::string_view text) {
  if (!isFloatSyntax(text)) return std::nullopt;
  std::string copy(text);  // strtod needs a terminated string
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Status> StatusInfo::FindStatusById(std::string_view id) const {
  for (const vendor::Status& s : Status) {
    if (s.Id == id) return s;
  }
  return std::nullopt;
}

base::Value OperatingDataValue(std::string_view text) {
  if (text.find('.') == std::string_view::npos) {
    if (auto v = parseUint64(text)) return *v;
  } else {
    if (auto v = parseFloat64(text)) return *v;
  }
  return std::string(text);
}

}  // namespace vendor
