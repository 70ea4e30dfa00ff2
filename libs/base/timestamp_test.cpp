/*
 * Checks the timestamp texts and the parser against one fixed instant. ZoneGuard switches the
 * process's time zone for a scope and puts it back, so local-time results don't depend on the
 * machine. The parser runs through a table that pairs each text with the instant it must give, or
 * with nullopt.
 */
#include "libs/base/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace base {
namespace {

using namespace std::chrono;

// 2024-03-07T08:15:30.0429 UTC
const TimePoint kInstant = sys_days{2024y / March / 7} + 8h + 15min + 30s + 42900us;

// Sets TZ for one test. The environment is not thread-safe: only the test's
// own thread runs while a guard lives, hence the NOLINTs.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* tz) {
    // Copied into a string because setenv below may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;  // NOLINT(concurrency-mt-unsafe)
    setenv("TZ", tz, 1);                                  // NOLINT(concurrency-mt-unsafe)
    // localtime_r need not reread TZ by itself, so tzset makes the new zone take effect.
    tzset();
  }
  ~ZoneGuard() {
    if (old_.empty()) unsetenv("TZ");    // NOLINT(concurrency-mt-unsafe)
    else setenv("TZ", old_.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    tzset();
  }

 private:
  std::string old_;
};

TEST(Timestamp, MessageTextIsUtcWithTruncatedMillis) {
  // A zone other than UTC shows that the UTC formatters ignore local time. The instant has 42.9
  // ms, so rounding instead of truncating would print 043.
  ZoneGuard zone("Europe/Berlin");
  EXPECT_EQ(FormatUTCMillis(kInstant), "2024-03-07T08:15:30.042Z");
  EXPECT_EQ(FormatUTCSpool(kInstant), "2024-03-07 08:15:30");
}

TEST(Timestamp, LogTextUsesLocalZone) {
  {
    ZoneGuard zone("UTC");
    EXPECT_EQ(FormatLocalMillis(kInstant), "2024-03-07T08:15:30.042Z");
  }
  {
    // POSIX TZ strings count hours west of UTC as positive, so EET-2 lies two hours east and
    // prints +02:00.
    ZoneGuard zone("EET-2");
    EXPECT_EQ(FormatLocalMillis(kInstant), "2024-03-07T10:15:30.042+02:00");
    EXPECT_EQ(FormatLocalSeconds(kInstant), "2024-03-07T10:15:30+02:00");
  }
  {
    // West of UTC with a half hour: 08:15 less 3:30 is 04:45, and the minutes must survive the
    // negative sign.
    ZoneGuard zone("NST+3:30");
    EXPECT_EQ(FormatLocalMillis(kInstant), "2024-03-07T04:45:30.042-03:30");
  }
}

TEST(Timestamp, BeforeTheEpochStillTruncatesTowardsThePast) {
  EXPECT_EQ(FormatUTCMillis(TimePoint(milliseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(ParseRFC3339, Table) {
  const auto t0 = sys_days{2024y / March / 7} + 8h + 15min + 30s;
  struct Case {
    std::string text;
    std::optional<system_clock::time_point> want;
  } cases[] = {
      {"2024-03-07T08:15:30Z", t0},
      {"2024-03-07T08:15:30.042Z", t0 + 42ms},
      {"2024-03-07T08:15:30.123456789Z", t0 + 123456789ns},
      {"2024-03-07T10:15:30+02:00", t0},
      {"2024-03-07T03:15:30-05:00", t0},
      {"2024-03-07T08:15:30", std::nullopt},
      {"2024-03-07 08:15:30Z", std::nullopt},
      {"2024-02-30T08:15:30Z", std::nullopt},
      {"2024-03-07T24:00:00Z", std::nullopt},
      {"2024-03-07T08:15:30.Z", std::nullopt},
      {"2024-03-07T08:15:30Zjunk", std::nullopt},
      {"2024-03-07T08:15:30+0200", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace base
