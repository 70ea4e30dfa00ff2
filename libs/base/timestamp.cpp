/*
 * Converts between system-clock instants and timestamp text. The formatters share one path:
 * SplitTime cuts the instant into whole seconds and leftover milliseconds, gmtime_r or localtime_r
 * turns the seconds into calendar fields, and fmt lays them out, with Zone ending the local texts.
 * ParseRFC3339 goes the other way, moving one position through the text with digits and expect and
 * giving nullopt at the first mismatch.
 */
#include "libs/base/timestamp.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

struct Split {
  std::time_t secs;
  int millis;
};

// Rounds towards the past, so millis stays within 0 to 999 before 1970 too. For -1 ms the seconds
// are (-1 - 999) / 1000 = -1 and the rest is -1 + 1000 = 999.
Split SplitTime(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return {static_cast<std::time_t>(secs), static_cast<int>(ms - secs * 1000)};
}

std::string Zone(const std::tm& tm) {
  // Seconds east of UTC. The sign is split off so that / and % work on a positive number: -12600
  // gives '-', 3 and 30, hence -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

// Parses exactly `n` decimal digits at `pos`.
bool digits(std::string_view s, size_t& pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Moved only after all n digits matched, so a failed call leaves pos and out as they were.
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatUTCMillis(TimePoint t) {
  Split s = SplitTime(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.millis);
}

std::string FormatLocalMillis(TimePoint t) {
  Split s = SplitTime(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.millis,
                     Zone(tm));
}

std::string FormatLocalSeconds(TimePoint t) {
  Split s = SplitTime(t);
  std::tm tm{};
  localtime_r(&s.secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, Zone(tm));
}

std::string FormatUTCSpool(TimePoint t) {
  Split s = SplitTime(t);
  std::tm tm{};
  gmtime_r(&s.secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!digits(s, pos, 4, year) || !expect(s, pos, '-') || !digits(s, pos, 2, month) ||
      !expect(s, pos, '-') || !digits(s, pos, 2, day) || !expect(s, pos, 'T') ||
      !digits(s, pos, 2, hour) || !expect(s, pos, ':') || !digits(s, pos, 2, minute) ||
      !expect(s, pos, ':') || !digits(s, pos, 2, second)) {
    return std::nullopt;
  }
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() checks month lengths and leap years, so 2024-02-30 ends here. A leap second written as 60
  // is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  nanoseconds fraction{0};
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t begin = pos;
    // Nanoseconds per unit of the first decimal; .042 adds 0, 4 * 10'000'000 and 2 * 1'000'000.
    // After nine digits the scale is 0, so further digits are consumed but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      fraction += nanoseconds{(s[pos] - '0') * scale};
      scale /= 10;
      ++pos;
    }
    if (pos == begin) return std::nullopt;
  }

  if (pos >= s.size()) return std::nullopt;
  minutes offset{0};
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    const bool negative = s[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(s, pos, 2, oh) || !expect(s, pos, ':') || !digits(s, pos, 2, om) || oh > 23 ||
        om > 59) {
      return std::nullopt;
    }
    offset = hours{oh} + minutes{om};
    if (negative) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  // The fields are first taken as UTC, then the offset is subtracted: 10:15:30+02:00 becomes
  // 08:15:30 UTC.
  const sys_time<nanoseconds> local =
      sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} + fraction;
  return time_point_cast<system_clock::duration>(local - offset);
}

}  // namespace base
