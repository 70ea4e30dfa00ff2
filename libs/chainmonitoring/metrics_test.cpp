/*
 * Pins down the texts the agent receives: enum texts, the name rule, number formatting, whole
 * metric lines and prefixed names. Most line tests create a metric through NewGauge() or
 * NewRate(), change it step by step and compare MarshalLines() after a step, so the statements
 * within a test depend on their order. The metrics are local to each test and no process-wide
 * store is involved.
 */
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/chainmonitoring/formatter.h"
#include "libs/chainmonitoring/metrics.h"
#include "libs/chainmonitoring/metrics_rate.h"
#include "libs/chainmonitoring/metrics_units.h"
#include "libs/chainmonitoring/prefix.h"
#include "libs/chainmonitoring/util.h"

namespace chainmonitoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The casts walk the enumerators by number, 0 to 7 and 0 to 11. A new enumerator needs a higher
// loop bound as well as a new text, since the loop would otherwise stop before it.
TEST(UnitsTest, TextsOfEveryValue) {
  std::vector<std::string_view> types;
  for (int i = 0; i <= 7; ++i) types.push_back(String(static_cast<MetricType>(i)));
  EXPECT_THAT(types, ElementsAre("unknown", "gauge", "rate", "string", "state", "timestamp",
                                 "histogram", "stats"));
  std::vector<std::string_view> units;
  for (int i = 0; i <= 11; ++i) units.push_back(String(static_cast<Unit>(i)));
  EXPECT_THAT(units,
              ElementsAre("", "b", "B", "Kb", "kB", "Mb", "MB", "Gb", "GB", "S", "ms", "Min"));
  EXPECT_EQ(String(UnitRate::kNone), "");
  EXPECT_EQ(String(UnitRate::kPerSecond), "/s");
  EXPECT_EQ(String(UnitRate::kPerMinute), "/m");
  EXPECT_EQ(String(UnitRate::kPerHour), "/h");
  EXPECT_EQ(Duration(UnitRate::kNone), std::chrono::minutes(1));
  EXPECT_EQ(Duration(UnitRate::kPerSecond), std::chrono::seconds(1));
  EXPECT_EQ(Duration(UnitRate::kPerHour), std::chrono::hours(1));
  // 99 is a legal value of an enum with underlying type uint8_t, though no enumerator has it; the
  // lookup must answer with an empty text.
  EXPECT_EQ(String(static_cast<MetricType>(99)), "");
}

TEST(NameRuleTest, ValidAndReplaced) {
  struct Case {
    std::string name;
    bool valid;
    std::string replaced;
  };
  // A run of invalid characters becomes one replacement, not one per character: the four
  // characters between a and b in the fifth case give a single underscore. The rule works on bytes
  // and ASCII, so the four bytes of the two non-ASCII letters also collapse into one.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"ToTAVI_AMQP", true, "ToTAVI_AMQP"},
      {"a-b.c_D9", true, "a-b.c_D9"},
      {"sent ok", false, "sent_ok"},
      {"a/ \t/b", false, "a_b"},
      {"/lead", false, "_lead"},
      {"trail\n", false, "trail_"},
      {"x{{.Service}}y", false, "x_.Service_y"},
      {"gr\xc3\xbc\xc3\x9f", false, "gr_"},
      {"a:b,c", false, "a_b_c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidName(c.name), c.valid) << c.name;
    EXPECT_EQ(ReplaceInvalidCharacters(c.name, "_"), c.replaced) << c.name;
  }
}

TEST(NameRuleTest, LongRunOfInvalidCharactersDoesNotOverflowTheStack) {
  // 1 << 20 is 1,048,576 characters, enough to exhaust the stack of a matcher that recurses once
  // per character. The whole run still shrinks to one underscore.
  std::string name(1 << 20, '/');
  EXPECT_FALSE(IsValidName(name));
  EXPECT_EQ(ReplaceInvalidCharacters("a" + name + "b", "_"), "a_b");
  EXPECT_TRUE(IsValidName(std::string(1 << 20, 'x')));
}

TEST(FormatterTest, FormatStringsAndValueTexts) {
  EXPECT_EQ(FloatFormatter(0).GetFormatString(), "%f");
  EXPECT_EQ(FloatFormatter(3).GetFormatString(), "%.3f");
  EXPECT_EQ(DefaultFloatFormatter().GetFormatString(), "%.1f");

  FloatFormatter three(3), zero(0);
  EXPECT_EQ(getValueString(3.0, nullptr), "3.0");
  EXPECT_EQ(getValueString(0.0, nullptr), "0.0");
  EXPECT_EQ(getValueString(-2.25, nullptr), "-2.2");  // round half to even, as printf
  EXPECT_EQ(getValueString(1.0 / 3, &three), "0.333");
  // Precision 0 selects plain "%f" and so printf's six decimals, not a number without decimals.
  EXPECT_EQ(getValueString(1.5, &zero), "1.500000");
  EXPECT_EQ(getValueString(2.5f, nullptr), "2.5");
  EXPECT_EQ(getValueString(uint64_t{18446744073709551615u}), "18446744073709551615");
  EXPECT_EQ(getValueString(int64_t{-7}), "-7");
  // Milliseconds are cut off, not rounded: 1709799330999 ms stays at second 1709799330.
  EXPECT_EQ(getValueString(
                std::chrono::system_clock::time_point(std::chrono::milliseconds(1709799330999))),
            "1709799330");
  // Fields of a line are separated by spaces, so a text value must not bring in spaces of its own.
  EXPECT_EQ(getValueString(std::string_view("up and running")), "up_and_running");
}

TEST(GaugeTest, NoLineUntilSetThenRealText) {
  auto gauge = NewGauge("FromRS_RCU", "trainmode_x");
  ASSERT_TRUE(gauge);
  EXPECT_THAT((*gauge)->MarshalLines(), IsEmpty());
  (*gauge)->SetValue(0);
  // Zero is a recorded value like any other: whether a line appears depends on a value having been
  // set, not on its being nonzero.
  EXPECT_THAT((*gauge)->MarshalLines(), ElementsAre("multi,gauge FromRS_RCU,trainmode_x 0.0"));
  (*gauge)->SetValue(3);
  EXPECT_THAT((*gauge)->MarshalLines(), ElementsAre("multi,gauge FromRS_RCU,trainmode_x 3.0"));
  EXPECT_EQ((*gauge)->GetValue(), 3.0);
  EXPECT_THAT((*gauge)->GetIdentifier(), ElementsAre("FromRS_RCU", "trainmode_x"));
  EXPECT_EQ((*gauge)->GetMetricType(), MetricType::kGauge);
  EXPECT_TRUE((*gauge)->IsMulti());
}

TEST(RateTest, IncrementRules) {
  auto rate = NewRate("Title", "");
  ASSERT_TRUE(rate);
  RateMetric& r = **rate;
  // A negative step returns before the value is marked as set, so the metric still has no line;
  // the step of 0 below is what first produces one.
  r.IncrementBy(-5);
  EXPECT_THAT(r.MarshalLines(), IsEmpty());
  r.IncrementBy(0);
  EXPECT_THAT(r.MarshalLines(), ElementsAre("rate Title 0"));
  r.Increment();
  r.IncrementBy(4);
  r.IncrementBy(-5);
  // 0 + 1 + 4 makes 5; the last step of -5 is ignored and neither lowers the total nor fails.
  EXPECT_THAT(r.MarshalLines(), ElementsAre("rate Title 5"));
  EXPECT_FALSE(r.IsMulti());
  EXPECT_THAT(r.GetIdentifier(), ElementsAre("Title"));
  EXPECT_EQ(r.GetTitle(), "Title");
}

TEST(RateTest, OverflowWrapsToZero) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(addWithOverflow(kMax, 1), 0u);
  EXPECT_EQ(addWithOverflow(kMax - 1, 1), kMax);
  // The operands are swapped here to show that a large n overflows just as a large value does.
  EXPECT_EQ(addWithOverflow(1, kMax), 0u);
  EXPECT_EQ(addWithOverflow(kMax, 0), kMax);

  auto rate = NewRate("ToTAVI_AMQP", "counters_sent_ok");
  ASSERT_TRUE(rate);
  (*rate)->SetValue(kMax);
  (*rate)->Increment();
  EXPECT_EQ((*rate)->GetValue(), 0u);
  // After the overflow the metric still counts as set, so the line shows 0 and does not vanish.
  EXPECT_THAT((*rate)->MarshalLines(), ElementsAre("multi,rate ToTAVI_AMQP,counters_sent_ok 0"));
  (*rate)->IncrementBy(std::numeric_limits<int64_t>::max());
  // Counting goes on from 0, so the total equals the step; the largest signed step fits easily
  // into the unsigned range.
  EXPECT_EQ((*rate)->GetValue(), static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
}

TEST(LineTest, TypeUnitRateAndThreshold) {
  auto g = NewGauge("Latency", "");
  ASSERT_TRUE(g);
  (*g)->SetUnit(Unit::kMilliseconds);
  (*g)->SetValue(12.5);
  EXPECT_THAT((*g)->MarshalLines(), ElementsAre("gauge:ms Latency 12.5"));
  (*g)->SetThreshold(100);
  (*g)->SetFormatter(std::make_shared<FloatFormatter>(3));
  // The formatter shapes only the value, 12.500; the threshold keeps the default single decimal,
  // 100.0.
  EXPECT_THAT((*g)->MarshalLines(), ElementsAre("gauge:ms Latency 12.500 100.0"));
  (*g)->SetThreshold(std::nan(""));
  // NaN compares unequal to 0, the mark of an unset threshold, so it is written out.
  EXPECT_THAT((*g)->MarshalLines(), ElementsAre("gauge:ms Latency 12.500 nan"));

  auto r = NewRate("Traffic", "in");
  ASSERT_TRUE(r);
  (*r)->IncrementBy(7);
  (*r)->SetRate(UnitRate::kPerSecond);
  // With a rate but no unit, the colon is followed directly by "/s".
  EXPECT_THAT((*r)->MarshalLines(), ElementsAre("multi,rate:/s Traffic,in 7"));
  (*r)->SetUnit(Unit::kKilobytes);
  (*r)->SetRate(UnitRate::kPerMinute);
  (*r)->SetThreshold(9);
  // Thresholds of a rate are unsigned integers like its value, hence 9 and not 9.0.
  EXPECT_THAT((*r)->MarshalLines(), ElementsAre("multi,rate:kB/m Traffic,in 7 9"));

  // Units belong to gauges and rates only.
  SimpleMetric state(MetricType::kState, "Link", "");
  state.SetUnit(Unit::kSeconds);
  state.SetValue(1);
  EXPECT_THAT(state.MarshalLines(), ElementsAre("state Link 1.0"));
}

TEST(NewMetricTest, InvalidNamesAreRejected) {
  auto bad = NewRate("ToTAVI_AMQP", "sent ok");
  ASSERT_FALSE(bad);
  // The text quotes both names even though only the subtitle breaks the rule here.
  EXPECT_EQ(bad.error().Text(),
            "invalid title, contains spaces or special characters: title 'ToTAVI_AMQP', "
            "subtitle 'sent ok'");
  EXPECT_FALSE(NewGauge("a/b", ""));
  EXPECT_FALSE(NewGauge("", "x y"));
  EXPECT_TRUE(NewGauge("", ""));  // the empty name passes the rule
}

TEST(PrefixTest, TextsAndNames) {
  EXPECT_EQ(String(Prefix::FromRS), "FromRS");
  EXPECT_EQ(String(Prefix::ToRS), "ToRS");
  EXPECT_EQ(String(Prefix::FromTAVI), "FromTAVI");
  EXPECT_EQ(String(Prefix::ToTAVI), "ToTAVI");
  EXPECT_EQ(GetName(Prefix::ToTAVI, {"AMQP"}), "ToTAVI_AMQP");
  EXPECT_EQ(GetName(Prefix::FromRS, {"RCU", "x"}), "FromRS_RCU_x");
  // Without names there is no trailing underscore, as each underscore is added together with a
  // name.
  EXPECT_EQ(GetName(Prefix::FromRS, {}), "FromRS");
}

}  // namespace
}  // namespace chainmonitoring
