/*
 * Checks the sequence checker in two ways: with hand-written keys, numbers and creation times, and
 * with real AMQP messages that are encoded to bytes and decoded again before they reach it. The
 * first way covers the counting rules and the problem texts. The second shows that key, sequence
 * number and creation time survive the trip well enough to tell a restart from a repeat. In each
 * sequence the order of the messages matters, because the checker judges every one by those before
 * it.
 */
#include "tools/tmx_tap/check.h"

#include <proton/codec/vector.hpp>
#include <proton/message.hpp>

#include <gtest/gtest.h>

#include "tools/tmx_tap/tap_test_messages.h"

namespace tap {
namespace {

// One message as the checker sees it: key, sequence, creation time.
struct Seen {
  std::string key;
  int64_t sequence;
  int64_t created;
};

TEST(SequenceCheckTest, GapsRepeatsAndRestartsPerKey) {
  struct Case {
    const char* name;
    std::vector<Seen> seen;
    CheckCounts want;
  };
  // Counts that a case does not name stay 0 and are compared too, so each case also says what must
  // not be counted. In the gap case, 4 after 1 skips 2 and 3, hence one gap with two missing. In
  // the last case the old message 2 comes back after the restart; it leaves the run at 1, so the
  // new 2 follows without a gap.
  const std::vector<Case> cases = {
      {"consecutive", {{"a", 1, 10}, {"a", 2, 11}, {"a", 3, 12}}, {.messages = 3}},
      {"first number need not be 1", {{"a", 40, 10}, {"a", 41, 11}}, {.messages = 2}},
      {"keys count apart",
       {{"a", 1, 10}, {"b", 1, 10}, {"a", 2, 11}, {"b", 2, 11}},
       {.messages = 4}},
      {"gap", {{"a", 1, 10}, {"a", 4, 11}, {"a", 5, 12}}, {.messages = 3, .gaps = 1, .missing = 2}},
      {"repeat", {{"a", 1, 10}, {"a", 2, 11}, {"a", 2, 11}}, {.messages = 3, .repeats = 1}},
      {"an older message again, then the run goes on",
       {{"a", 1, 10}, {"a", 2, 11}, {"a", 1, 10}, {"a", 3, 12}},
       {.messages = 4, .repeats = 1}},
      {"restart: the same numbers with new creation times",
       {{"a", 5, 10}, {"a", 1, 20}, {"a", 2, 21}},
       {.messages = 3, .restarts = 1}},
      {"a new run that lost its first messages",
       {{"a", 5, 10}, {"a", 3, 20}},
       {.messages = 2, .gaps = 1, .missing = 2, .restarts = 1}},
      {"a repeat from before the restart",
       {{"a", 1, 10}, {"a", 2, 11}, {"a", 1, 20}, {"a", 2, 11}, {"a", 2, 21}},
       {.messages = 5, .repeats = 1, .restarts = 1}},
  };
  for (const Case& c : cases) {
    // A fresh checker for each case, since its keys and totals last as long as it does.
    SequenceCheck check;
    // The returned texts are ignored here; the next test compares them.
    for (const Seen& s : c.seen) check.Observe(s.key, s.sequence, s.created, {});
    const CheckCounts& got = check.Counts();
    EXPECT_EQ(got.messages, c.want.messages) << c.name;
    EXPECT_EQ(got.gaps, c.want.gaps) << c.name;
    EXPECT_EQ(got.missing, c.want.missing) << c.name;
    EXPECT_EQ(got.repeats, c.want.repeats) << c.name;
    EXPECT_EQ(got.restarts, c.want.restarts) << c.name;
    // No findings are passed in, so gaps and repeats alone decide. A restart by itself still
    // counts as clean.
    EXPECT_EQ(got.Clean(), c.want.gaps == 0 && c.want.repeats == 0) << c.name;
  }
}

TEST(SequenceCheckTest, ProblemsAndSummary) {
  SequenceCheck check;
  EXPECT_TRUE(check.Observe("a", 1, 10, {}).empty());
  // The findings handed in come first, then the sequence problem.
  auto problems = check.Observe("a", 3, 11, {"Speed: AMQP type uint, but the file says ushort"});
  EXPECT_EQ(problems, (std::vector<std::string>{"Speed: AMQP type uint, but the file says ushort",
                                                "sequence gap: 3 after 1"}));
  EXPECT_EQ(check.Observe("a", 3, 11, {}),
            (std::vector<std::string>{"sequence repeat: 3 seen before"}));
  // Without a sequence number the message is counted but not compared, which makes it the fourth
  // message in the summary below.
  EXPECT_EQ(check.Observe("a", std::nullopt, 12, {}).size(), 0u);
  EXPECT_FALSE(check.Counts().Clean());
  EXPECT_EQ(check.Summary(),
            "4 messages, 1 gaps (1 missing), 1 repeats, 1 other findings, 0 restarts");
}

// The service's measurements and counters messages as they travel: built by
// its builders, encoded, and decoded by the tap from their bytes.
class CheckOnTheWireTest : public ::testing::Test {
 protected:
  // Returns the encoded bytes, so that a test can deliver exactly the same message twice.
  // `created` is an offset from a fixed base time and is what sets messages with equal numbers
  // apart.
  static std::vector<char> measurements(int64_t sequence, std::chrono::milliseconds created) {
    const auto file = test_messages::parse(test_messages::kMeasurementsYaml);
    proton::message message = test_messages::measurementsMessage(
        sequence, test_messages::serviceList(file, {{"Speed", uint16_t{1}}}), "test-measurements",
        test_messages::kCreated + created);
    std::vector<char> bytes;
    message.encode(bytes);
    return bytes;
  }
  // Decodes `bytes` as the tap does and checks the message.
  std::vector<std::string> receive(const std::vector<char>& bytes) {
    proton::message m;
    m.decode(bytes);
    const Decoded d = decoder_.Decode(m, "");
    return check_.Observe(d.sequenceKey, d.sequence, d.createdMillis, d.findings);
  }

  Decoder decoder_ = test_messages::decoder();
  // Lives for the whole test, so each receive call is judged against the earlier ones.
  SequenceCheck check_;
};

TEST_F(CheckOnTheWireTest, ARestartIsNoRepeatButTheSameMessageAgainIs) {
  using std::chrono::milliseconds;
  const std::vector<std::string> none;
  const std::vector<std::string> repeat1 = {"sequence repeat: 1 seen before"};
  const std::vector<std::string> repeat3 = {"sequence repeat: 3 seen before"};
  // The first run of the service: 1, 2, 3.
  const auto firstRunThree = measurements(3, milliseconds(3));
  EXPECT_EQ(receive(measurements(1, milliseconds(1))), none);
  EXPECT_EQ(receive(measurements(2, milliseconds(2))), none);
  EXPECT_EQ(receive(firstRunThree), none);
  // Restarted: its numbers start at 1 again, on messages made later.
  const auto secondRunOne = measurements(1, milliseconds(1001));
  EXPECT_EQ(receive(secondRunOne), none);
  // 1 after 3 is lower and has a new creation time, so it is a restart; as it starts at 1, nothing
  // is missing.
  EXPECT_EQ(check_.Counts().restarts, 1u);
  // The same message again, as it was sent: a repeat, not another restart.
  EXPECT_EQ(receive(secondRunOne), repeat1);
  EXPECT_EQ(receive(measurements(2, milliseconds(1002))), none);
  // The first run's 3 delivered again is a repeat; the second run's 3 is not.
  EXPECT_EQ(receive(firstRunThree), repeat3);
  // The repeated 3 did not move the run on from 2, so this one follows directly.
  EXPECT_EQ(receive(measurements(3, milliseconds(1003))), none);
  EXPECT_EQ(check_.Summary(),
            "8 messages, 0 gaps (0 missing), 2 repeats, 0 other findings, 1 restarts");
}

}  // namespace
}  // namespace tap
