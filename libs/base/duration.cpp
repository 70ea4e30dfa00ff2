/*
 * Converts between duration text and a signed 64-bit count of nanoseconds. Parsing strips one
 * leading sign, adds up number-and-unit pairs as an unsigned magnitude and applies the sign last.
 * Printing splits the magnitude into hours, minutes and seconds, or uses one smaller unit below a
 * second. Parse failures quote the whole input.
 */
#include "libs/base/duration.h"

#include <cstdint>
#include <limits>

namespace base {
namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kM = 60 * kS;
constexpr uint64_t kH = 60 * kM;

bool UnitScale(std::string_view unit, uint64_t& scale) {
  if (unit == "ns") scale = kNs;
  else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") scale = kUs;
  else if (unit == "ms") scale = kMs;
  else if (unit == "s") scale = kS;
  else if (unit == "m") scale = kM;
  else if (unit == "h") scale = kH;
  else return false;
  return true;
}

Error Invalid(std::string_view text) {
  return Error::New("time: invalid duration \"" + std::string(text) + "\"");
}

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  // Each pass consumes one number and its unit, in any order and with repeats allowed: "1h30m"
  // adds 3600 s, then 1800 s.
  while (!s.empty()) {
    // Leading integer part.
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying so that whole stays within kMax; the remaining digits are still
      // consumed after an overflow.
      if (whole > (kMax - (s[i] - '0')) / 10) overflow = true;
      else whole = whole * 10 + (s[i] - '0');
      ++i;
    }
    bool had_whole = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t frac = 0;
    double frac_scale = 1;
    bool had_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      i = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (frac_scale < 1e18) {  // further digits do not change nanoseconds
          frac = frac * 10 + (s[i] - '0');
          frac_scale *= 10;
        }
        ++i;
      }
      had_frac = i > 0;
      s.remove_prefix(i);
    }
    // Refuses a dot without digits, such as the tail of "1.s.", while "1." and ".5" both pass as
    // numbers.
    if (!had_whole && !had_frac) return Fail(Invalid(orig));
    if (overflow) return Fail(Invalid(orig));
    // The unit runs up to the next digit or dot, so a space in "5 s" becomes part of the unit and
    // makes it unknown.
    i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) {
      return Fail(Error::New("time: missing unit in duration \"" + std::string(orig) + "\""));
    }
    uint64_t scale = 0;
    if (!UnitScale(s.substr(0, i), scale)) {
      return Fail(Error::New("time: unknown unit \"" + std::string(s.substr(0, i)) +
                             "\" in duration \"" + std::string(orig) + "\""));
    }
    s.remove_prefix(i);
    // Dividing first keeps the product in range: the largest whole accepted for hours is 2562047.
    if (whole > kMax / scale) return Fail(Invalid(orig));
    uint64_t v = whole * scale;
    if (frac > 0) {
      // For ".5s" this adds 5 * (1e9 / 10) = 500000000; the cast drops any part below a
      // nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) *
                                 (static_cast<double>(scale) / frac_scale));
      if (v > kMax) return Fail(Invalid(orig));
    }
    total += v;
    // Both operands are at most kMax, so the unsigned sum cannot wrap before this check.
    if (total > kMax) return Fail(Invalid(orig));
  }
  int64_t n = static_cast<int64_t>(total);
  return Duration(neg ? -n : n);
}

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating the lowest int64 value directly would overflow, hence the detour by one: -5 becomes
  // 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  std::string out;
  auto frac_text = [](uint64_t v, uint64_t unit_digits) {
    // v has `unit_digits` fractional digits; print as "int[.frac]" without
    // trailing zeros.
    uint64_t p = 1;
    for (uint64_t i = 0; i < unit_digits; ++i) p *= 10;
    std::string s = std::to_string(v / p);
    uint64_t f = v % p;
    if (f) {
      std::string fs = std::to_string(f);
      // Puts back the leading zeros to_string lost: 1050 with 3 digits leaves 50, padded to 050
      // and trimmed to give 1.05.
      fs.insert(0, unit_digits - fs.size(), '0');
      while (!fs.empty() && fs.back() == '0') fs.pop_back();
      s += '.' + fs;
    }
    return s;
  };
  if (u < kS) {
    if (u < kUs) out = std::to_string(u) + "ns";
    else if (u < kMs) out = frac_text(u, 3) + "\xC2\xB5s";
    else out = frac_text(u, 6) + "ms";
  } else {
    uint64_t h = u / kH;
    uint64_t m = (u % kH) / kM;
    uint64_t s_ns = u % kM;
    if (h) out += std::to_string(h) + "h";
    // Minutes follow hours even when zero, so 72 hours print as 72h0m0s.
    if (h || m) out += std::to_string(m) + "m";
    out += frac_text(s_ns, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace base
