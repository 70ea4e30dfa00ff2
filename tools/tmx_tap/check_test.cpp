#include "tools/tmx_tap/check.h"

#include <gtest/gtest.h>

namespace tap {
namespace {

TEST(SequenceCheckTest, GapsRepeatsAndRestartsPerKey) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> seen;
    CheckCounts want;
  };
  const std::vector<Case> cases = {
      {"consecutive", {{"a", 1}, {"a", 2}, {"a", 3}}, {.messages = 3}},
      {"first number need not be 1", {{"a", 40}, {"a", 41}}, {.messages = 2}},
      {"keys count apart", {{"a", 1}, {"b", 1}, {"a", 2}, {"b", 2}}, {.messages = 4}},
      {"gap", {{"a", 1}, {"a", 4}, {"a", 5}}, {.messages = 3, .gaps = 1, .missing = 2}},
      {"repeat", {{"a", 1}, {"a", 2}, {"a", 2}}, {.messages = 3, .repeats = 1}},
      {"going back", {{"a", 5}, {"a", 3}}, {.messages = 2, .repeats = 1}},
      {"restart", {{"a", 5}, {"a", 1}, {"a", 2}}, {.messages = 3, .restarts = 1}},
  };
  for (const Case& c : cases) {
    SequenceCheck check;
    for (const auto& [key, seq] : c.seen) check.Observe(key, seq, {});
    const CheckCounts& got = check.Counts();
    EXPECT_EQ(got.messages, c.want.messages) << c.name;
    EXPECT_EQ(got.gaps, c.want.gaps) << c.name;
    EXPECT_EQ(got.missing, c.want.missing) << c.name;
    EXPECT_EQ(got.repeats, c.want.repeats) << c.name;
    EXPECT_EQ(got.restarts, c.want.restarts) << c.name;
    EXPECT_EQ(got.Clean(), c.want.gaps == 0 && c.want.repeats == 0) << c.name;
  }
}

TEST(SequenceCheckTest, ProblemsAndSummary) {
  SequenceCheck check;
  EXPECT_TRUE(check.Observe("a", 1, {}).empty());
  auto problems = check.Observe("a", 3, {"Speed: AMQP type uint, but the file says ushort"});
  EXPECT_EQ(problems, (std::vector<std::string>{"Speed: AMQP type uint, but the file says ushort",
                                                "sequence gap: 3 after 1"}));
  EXPECT_EQ(check.Observe("a", std::nullopt, {}).size(), 0u);
  EXPECT_FALSE(check.Counts().Clean());
  EXPECT_EQ(check.Summary(),
            "3 messages, 1 gaps (1 missing), 0 repeats, 1 other findings, 0 restarts");
}

}  // namespace
}  // namespace tap
