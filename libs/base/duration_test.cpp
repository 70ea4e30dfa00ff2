/*
 * Checks duration parsing and printing with tables of cases: accepted texts against chrono values,
 * refused texts against their exact error messages, and values against their printed form.
 */
#include "libs/base/duration.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// Units add up across the text: "1m0.25s" is 60 s plus 250 ms, hence 60250ms.
TEST(Duration, ParsesTheConfigurationSyntax) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"15m", 15min},  {"5s", 5s},          {"72h", 72h},   {"1h30m", 90min},     {"500ms", 500ms},
      {"1.5h", 90min}, {"0", 0ns},          {"-2s", -2s},   {"+3m", 3min},        {"100ns", 100ns},
      {"2us", 2us},    {"2\xC2\xB5s", 2us}, {".5s", 500ms}, {"1m0.25s", 60250ms}, {"0s", 0ns},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Must stop the test on failure, because the next line dereferences the result, which is
    // undefined when it holds an error.
    ASSERT_TRUE(d.has_value()) << c.text << ": " << d.error().Text();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

TEST(Duration, RefusesTextWithoutUnitsOrWithJunk) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"900", "time: missing unit in duration \"900\""},
      {"", "time: invalid duration \"\""},
      {"5x", "time: unknown unit \"x\" in duration \"5x\""},
      {"s", "time: invalid duration \"s\""},
      {"1.s.", "time: invalid duration \"1.s.\""},
      {" 5s", "time: invalid duration \" 5s\""},
      {"9999999999h", "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.has_value()) << c.text;
    // Compares the full message, so the quoted input must match too, including the leading space
    // of " 5s".
    EXPECT_EQ(d.error().Text(), c.error);
  }
}

TEST(Duration, FormatsLikeTheConfigurationSyntax) {
  struct Case {
    Duration d;
    const char* text;
  } cases[] = {
      {5s, "5s"},       {1min, "1m0s"},    {90min, "1h30m0s"},  {0ns, "0s"},
      {500ms, "500ms"}, {1500us, "1.5ms"}, {2us, "2\xC2\xB5s"}, {100ns, "100ns"},
      {-2s, "-2s"},     {15min, "15m0s"},  {72h, "72h0m0s"},    {1500ms, "1.5s"},
  };
  // Printing does not restore the parsed spelling: 15min comes out as "15m0s", not "15m".
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
}

}  // namespace
}  // namespace base
