/*
 * Exercises the repeat filter with times passed in by hand, so windows open and end without any
 * waiting. Most tests call Check and Flush on a filter of their own and compare verdicts and
 * summary counts at chosen offsets from one start time. The last two go through the process-wide
 * logger and read back what a log capture recorded, one with the filter turned on and a clock the
 * test moves, the other without turning it on.
 */
#include "libs/logging/repeat_filter.h"

#include <gtest/gtest.h>

#include "libs/logging/testing/log_capture.h"

namespace logging {
namespace {

using namespace std::chrono_literals;
using TimePoint = RepeatFilter::TimePoint;

// Far enough after the epoch that a test can also step back an hour.
const TimePoint kT0 = TimePoint() + 1000h;

// A default argument is evaluated where the function is called, so this returns the caller's
// position.
std::source_location Here(std::source_location loc = std::source_location::current()) {
  return loc;
}

// The two sites must stay on separate lines: the key holds file and line but not the column, so on
// one line they would be the same call site.
const std::source_location kSiteA = Here();
const std::source_location kSiteB = Here();

// One field that is part of the key and one, "error", that is not.
std::vector<Field> Fields(int64_t connid, std::string error) {
  return {Field{"connid", connid}, Field{"error", std::move(error)}};
}

TEST(RepeatFilter, OneRecordPerWindowThenItsCount) {
  RepeatFilter filter(1s);
  auto f = Fields(3, "frame too short");
  EXPECT_TRUE(filter.Check(Level::kError, "bad frame", kSiteA, f, kT0).write);
  // Repeats at 1 ms to 999 ms, the last still inside the 1 s window, each with a different error
  // text.
  for (int i = 1; i <= 999; ++i) {
    auto v = filter.Check(Level::kError, "bad frame", kSiteA, Fields(3, fmt::format("e{}", i)),
                          kT0 + i * 1ms);
    ASSERT_FALSE(v.write) << i << ": the error text is not part of the key";
    ASSERT_FALSE(v.before);
  }
  EXPECT_TRUE(filter.Flush(kT0 + 999ms).empty()) << "the window has not passed yet";

  // Exactly one window length after the first record, which already counts as past the end. This
  // record opens the second window and brings the count of the first with it.
  auto next = filter.Check(Level::kError, "bad frame", kSiteA, f, kT0 + 1s);
  EXPECT_TRUE(next.write);
  ASSERT_TRUE(next.before);
  EXPECT_EQ(next.before->suppressed, 999u);
  EXPECT_EQ(next.before->message, "bad frame");
  ASSERT_EQ(next.before->fields.size(), 1u) << "the summary keeps the source, not the error";
  EXPECT_EQ(next.before->fields[0].key, "connid");
  EXPECT_EQ(SummaryMessage(*next.before), "suppressed 999 repetitions: bad frame");

  // A second window: its count comes from Flush once it has passed.
  EXPECT_FALSE(filter.Check(Level::kError, "bad frame", kSiteA, f, kT0 + 1500ms).write);
  // The second window opened at 1 s, so at 1999 ms it is 999 ms old and its count is held back; at
  // 2 s it is due.
  EXPECT_TRUE(filter.Flush(kT0 + 1999ms).empty());
  auto flushed = filter.Flush(kT0 + 2s);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].suppressed, 1u);
  EXPECT_TRUE(filter.Flush(kT0 + 3s).empty()) << "a count is reported once";
  // The second window is 1.1 s old here, so the record passes, and it carries no summary because
  // Flush already took the count. The later time given to Flush above does not matter, as Flush
  // stores no time.
  auto after = filter.Check(Level::kError, "bad frame", kSiteA, f, kT0 + 2100ms);
  EXPECT_TRUE(after.write);
  EXPECT_FALSE(after.before);
}

// Each case differs from the reference record in one part of the key. The first check must pass,
// as it is a different key; the second must not, which shows that the case opened a window of its
// own.
TEST(RepeatFilter, KeysSeparateSourcesLevelsAndCallSites) {
  struct Case {
    const char* name;
    Level level;
    const char* message;
    std::source_location site;
    std::vector<Field> fields;
  } cases[] = {
      {"another connection", Level::kError, "bad frame", kSiteA, Fields(4, "x")},
      {"another level", Level::kWarning, "bad frame", kSiteA, Fields(3, "x")},
      {"another call site", Level::kError, "bad frame", kSiteB, Fields(3, "x")},
      {"another source field",
       Level::kError,
       "bad frame",
       kSiteA,
       {Field{"connid", int64_t{3}}, Field{"endpoint", "/counters"}}},
  };
  // A new filter for each case, so that no slot is left over from the one before.
  for (const auto& c : cases) {
    RepeatFilter filter(1s);
    ASSERT_TRUE(filter.Check(Level::kError, "bad frame", kSiteA, Fields(3, "x"), kT0).write);
    EXPECT_TRUE(filter.Check(c.level, c.message, c.site, c.fields, kT0).write) << c.name;
    EXPECT_FALSE(filter.Check(c.level, c.message, c.site, c.fields, kT0).write) << c.name;
  }
}

// The message text is not part of the key: lines of one call site that carry
// what differs in their text (an id) are one line for the filter.
TEST(RepeatFilter, MessagesOfOneCallSiteAreOneLine) {
  RepeatFilter filter(1s);
  ASSERT_TRUE(filter.Check(Level::kWarning, "unknown id '1'", kSiteA, {}, kT0).write);
  EXPECT_FALSE(filter.Check(Level::kWarning, "unknown id '2'", kSiteA, {}, kT0).write);
  EXPECT_FALSE(filter.Check(Level::kWarning, "unknown id '3'", kSiteA, {}, kT0 + 500ms).write);
  // Texts '2' and '3' were counted in the window that '1' opened, so the summary says 2 and shows
  // '1'. This record opens the next window, and its text '4' is what the later summary shows.
  auto next = filter.Check(Level::kWarning, "unknown id '4'", kSiteA, {}, kT0 + 1s);
  EXPECT_TRUE(next.write);
  ASSERT_TRUE(next.before);
  EXPECT_EQ(next.before->suppressed, 2u);
  EXPECT_EQ(SummaryMessage(*next.before), "suppressed 2 repetitions: unknown id '1'");
  EXPECT_FALSE(filter.Check(Level::kWarning, "unknown id '5'", kSiteA, {}, kT0 + 1500ms).write);
  auto flushed = filter.Flush(kT0 + 2s);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(SummaryMessage(flushed[0]), "suppressed 1 repetitions: unknown id '4'")
      << "a new window shows the text that opened it";
}

TEST(RepeatFilter, ClockGoingBackEndsTheWindow) {
  RepeatFilter filter(1s);
  ASSERT_TRUE(filter.Check(Level::kError, "m", kSiteA, {}, kT0).write);
  ASSERT_FALSE(filter.Check(Level::kError, "m", kSiteA, {}, kT0).write);
  // An hour before the window opened. Judged by elapsed time alone, minus one hour is less than
  // the window, and the line would stay silent until the clock had caught up.
  auto v = filter.Check(Level::kError, "m", kSiteA, {}, kT0 - 1h);
  EXPECT_TRUE(v.write) << "a clock set back must not silence a line for an hour";
  ASSERT_TRUE(v.before);
  EXPECT_EQ(v.before->suppressed, 1u);
}

TEST(RepeatFilter, ManySourcesStayInTheFixedTable) {
  RepeatFilter filter(1s);
  uint64_t summarised = 0;
  uint64_t written = 0;
  // Far more sources than slots, each repeated at once: every record is
  // either written or counted in exactly one summary, and a source that
  // takes over a slot hands back the count of the one it replaces.
  constexpr int kSources = 20 * static_cast<int>(RepeatFilter::kSlots);
  // The time never moves, so no window ends in this loop and a count can come back only when
  // another source takes the slot. With 20480 sources and 1024 slots that is bound to happen.
  for (int64_t id = 0; id < kSources; ++id) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      auto v = filter.Check(Level::kError, "bad frame", kSiteA, Fields(id, ""), kT0);
      // Adds 1 for a written record and 0 for a counted one.
      written += v.write;
      if (v.before) summarised += v.before->suppressed;
    }
  }
  EXPECT_EQ(written, static_cast<uint64_t>(kSources));
  EXPECT_GT(summarised, 0u) << "replaced sources reported their counts";
  // Collects the sources still in the table, each with two counted repeats. In total 20480 written
  // and 40960 counted make up the 61440 records.
  for (const auto& s : filter.Flush(kT0 + 1s)) summarised += s.suppressed;
  EXPECT_EQ(written + summarised, 3u * kSources);
}

TEST(RepeatFilter, StoredMessageIsBounded) {
  RepeatFilter filter(1s);
  const std::string huge(100000, 'x');
  ASSERT_TRUE(filter.Check(Level::kError, huge, kSiteA, {}, kT0).write);
  ASSERT_FALSE(filter.Check(Level::kError, huge, kSiteA, {}, kT0).write);
  // The limit applies when the window opens, so the 100000 characters are cut to 512 before they
  // are stored.
  auto flushed = filter.Flush(kT0 + 1s);
  ASSERT_EQ(flushed.size(), 1u);
  EXPECT_EQ(flushed[0].message.size(), RepeatFilter::kMaxStoredMessage);
}

// Through the process-wide logger, once the service turns it on: every level
// is bounded to one identical line a second per call site. Info lines of one
// call site with different texts are different lines.
TEST(RepeatFilterLogging, SuppressesAndSummarisesThroughTheLogger) {
  TimePoint now = kT0;
  testing::LogCapture logs;
  // The clock refers to the local variable, so moving it moves the logger's time; the clock has to
  // be restored before the variable goes out of scope.
  SetClockForTest([&now] { return now; });
  SuppressRepeats(1s);
  for (int i = 0; i < 500; ++i) {
    WithField("connid", int64_t{2}).WithError(base::Error::New("short")).Error("bad frame");
    Info("Resuming measurement stream, valid data in store");
    // Two texts at one call site, 250 records each. The text is part of the key at debug level, so
    // one of each is written.
    Debug("frame {}", i % 2);
  }
  EXPECT_EQ(logs.Count("error", "bad frame"), 1u);
  EXPECT_EQ(logs.Count("info", "Resuming measurement stream, valid data in store"), 1u);
  EXPECT_EQ(logs.Count("debug", "frame 0") + logs.Count("debug", "frame 1"), 2u);
  // Ends the windows, which opened at the start time; without this step FlushSuppressed would find
  // nothing due.
  now += 1s;
  FlushSuppressed();
  EXPECT_EQ(logs.Find("info",
                      "suppressed 499 repetitions: Resuming measurement stream, valid "
                      "data in store")
                .size(),
            1u);
  auto summary = logs.Find("error", "suppressed 499 repetitions: bad frame");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_EQ(summary[0].value("connid", -1), 2);
  EXPECT_EQ(summary[0].value("suppressed", -1), 499);
  // Has no error field and still matches the earlier key. It is written because that window has
  // passed.
  WithField("connid", int64_t{2}).Error("bad frame");
  EXPECT_EQ(logs.Count("error", "bad frame"), 2u);
  SetClockForTest(nullptr);
}

TEST(RepeatFilterLogging, OffUntilTurnedOn) {
  testing::LogCapture logs;
  // Same call site, level and text, so one key if the filter were on; without SuppressRepeats,
  // three lines come out.
  for (int i = 0; i < 3; ++i) Error("same");
  EXPECT_EQ(logs.Count("error", "same"), 3u);
}

}  // namespace
}  // namespace logging
