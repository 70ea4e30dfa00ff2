#include "libs/base/timestamp.h"

#include <ctime>

#include <fmt/format.h>

namespace base {
namespace {

struct Split {
  std::time_t secs;
  int millis;
};

Split SplitTime(TimePoint t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  return {static_cast<std::time_t>(secs), static_cast<int>(ms - secs * 1000)};
}

std::string Zone(const std::tm& tm) {
  long off = tm.tm_gmtoff;
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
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
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, s.millis, Zone(tm));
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

}  // namespace base
