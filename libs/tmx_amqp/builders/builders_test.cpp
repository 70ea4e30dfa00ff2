/*
 * Pins the texts and shapes of the outgoing messages: addresses, the designation number, event
 * codes, time-to-live values, and the maps and lists that the builders produce. The builder tests
 * chain setters into Build and compare the result with written-out values, using one fixed instant
 * so that the timestamps are known. Several go on using the same builder after Build, which must
 * then start from nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/message_builders.h"

namespace builders {
namespace {

using namespace std::chrono;

// 2024-03-07T08:15:30.0429Z
const base::TimePoint kInstant =
    sys_days{2024y / March / 7} + 8h + 15min + 30s + microseconds(42900);

TEST(AmqpAddressesTest, RollingStockNumberIsUsedUnchanged) {
  EXPECT_EQ(GetMeasurementsAddress("4711"), "pubsub/tavi/toshore/4711/tmx/measurements.v1");
  EXPECT_EQ(GetCountersAddress("4711"), "pubsub/tavi/toshore/4711/tmx/counters.v1");
  EXPECT_EQ(GetEventsAddress("4711"), "pubsub/tavi/toshore/4711/tmx/events.v1");
  // The address takes any text, even one for which Designation gives 0.
  EXPECT_EQ(GetEventsAddress("abc"), "pubsub/tavi/toshore/abc/tmx/events.v1");
}

// The order of the two checks matters. In 70000ab the value passes 65535 at the fifth digit and
// returns before the letter is seen; 12ab meets the letter at 12 and gives 0. The long row of
// nines also stops at its fifth digit, so the 32-bit sum cannot overflow.
TEST(DesignationTest, DigitsFromTheLeftClampedToUint16) {
  struct Case {
    std::string number;
    uint16_t want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"4711", 4711}, {"abc", 0},      {"", 0},         {"70000", 65535}, {"65535", 65535},
      {"65536", 65535}, {"0042", 42},  {"12ab", 0},     {"-5", 0},        {" 5", 0},
      {"4711 ", 0},     {"70000ab", 65535}, {"99999999999999999999999", 65535}, {"0", 0},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(Designation(c.number), c.want) << c.number;
}

// Four is a minimum width: zeros are added on the left, and a longer code is kept whole, not cut.
TEST(EventCodeTest, PaddedToFourCharacters) {
  EXPECT_EQ(PadEventCode("12"), "0012");
  EXPECT_EQ(PadEventCode(""), "0000");
  EXPECT_EQ(PadEventCode("1234"), "1234");
  EXPECT_EQ(PadEventCode("12345"), "12345");
}

// In milliseconds: 72 h x 3600000 = 259200000, 3 h = 10800000, and 7 days x 86400000 = 604800000.
TEST(MessageLayoutConstantsTest, LayoutValues) {
  EXPECT_EQ(kMeasurementsTTL.count(), 259200000);
  EXPECT_EQ(kCountersTTL.count(), 10800000);
  EXPECT_EQ(kEventsTTL.count(), 604800000);
  EXPECT_EQ(kOpenEventsTTL.count(), 10800000);
}

TEST(EnumerationBuilderTest, MeasurementsBodyIsAListWithOneMap) {
  base::List measurements{12.5, base::Value(), uint8_t{128}};
  auto builder = NewEnumerationBuilder();
  base::StringMap map = builder.WithEnumeration("train-status")
                            .WithCreatedTimestamp(kInstant)
                            .WithMeasurements(measurements)
                            .Build();
  // The instant lies 42.9 ms after the second and is written as .042, so timestamps are cut to
  // milliseconds; rounding would give .043.
  EXPECT_EQ(map, (base::StringMap{{"enumeration", "train-status"},
                                  {"created", "2024-03-07T08:15:30.042Z"},
                                  {"measurements", measurements}}));
  EXPECT_TRUE(builder.Build().empty()) << "Build leaves the builder empty";

  base::List body = NewMeasurementMessageBuilder().AddEnumeration(map).Build();
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0], base::Value(map));
}

// Differs from the measurements map in one key: the list is stored under counters. The other two
// keys are the same.
TEST(CounterMessageBuilderTest, Keys) {
  auto builder = NewCounterMessageBuilder();
  base::StringMap map = builder.WithEnumeration("counters-one")
                            .WithCreatedTimestamp(kInstant)
                            .WithCountersList({uint64_t{5}})
                            .Build();
  EXPECT_EQ(map, (base::StringMap{{"enumeration", "counters-one"},
                                  {"created", "2024-03-07T08:15:30.042Z"},
                                  {"counters", base::List{uint64_t{5}}}}));
  EXPECT_TRUE(builder.Build().empty());
}

TEST(EventMessageBuilderTest, OpenAndClose) {
  auto builder = NewEventMessageBuilder();
  base::StringMap open = builder.WithEventCode("12")
                             .WithReportedBy(std::string(kReportedBy))
                             .WithCategory("2")
                             .WithOpenedTimestamp(kInstant)
                             .Build();
  // Without WithClosedTimestamp the map has no closed key at all, which sets an opened event apart
  // from a closed one.
  EXPECT_EQ(open, (base::StringMap{{"code", "0012"},
                                   {"reported_by", "RCU"},
                                   {"category", "2"},
                                   {"opened", "2024-03-07T08:15:30.042Z"}}));
  // The builder is used again after Build, so each field has to be given anew.
  base::StringMap close = builder.WithEventCode("12345")
                              .WithReportedBy("RCU")
                              .WithCategory("1")
                              .WithOpenedTimestamp(kInstant)
                              .WithClosedTimestamp(kInstant + 1h)
                              .Build();
  EXPECT_EQ(close.at("code"), base::Value("12345"));
  EXPECT_EQ(close.at("closed"), base::Value("2024-03-07T09:15:30.042Z"));
  // Exactly code, reported_by, category, opened and closed.
  EXPECT_EQ(close.size(), 5u);
}

// Code 12 is added twice, first with 07:15:30.042 and then with 06:15:30.042; the single entry
// left carries the second time. Codes stay as given here, where the event builder would turn 12
// into 0012.
TEST(OpenEventMessageBuilderTest, OneEntryPerCodeUnpadded) {
  auto builder = NewOpenEventMessageBuilder();
  base::StringMap map = builder.WithCreatedTimestamp(kInstant)
                            .WithReportedBy("RCU")
                            .AddOpenEvent("12", kInstant - 1h)
                            .AddOpenEvent("7", kInstant)
                            .AddOpenEvent("12", kInstant - 2h)
                            .Build();
  EXPECT_EQ(map.at("created"), base::Value("2024-03-07T08:15:30.042Z"));
  EXPECT_EQ(map.at("reported_by"), base::Value("RCU"));
  const base::List& events = map.at("events").as<base::List>();
  ASSERT_EQ(events.size(), 2u);
  // Compared without regard to order, so the test does not fix the order in which the codes are
  // listed.
  EXPECT_THAT(
      events,
      ::testing::UnorderedElementsAre(
          base::Value(base::StringMap{{"code", "12"}, {"opened", "2024-03-07T06:15:30.042Z"}}),
          base::Value(base::StringMap{{"code", "7"}, {"opened", "2024-03-07T08:15:30.042Z"}})));

  // Only the created time is set on the reused builder, yet the events key must still be there.
  base::StringMap empty = builder.WithCreatedTimestamp(kInstant).Build();
  EXPECT_EQ(empty.at("events"), base::Value(base::List{}))
      << "no open events still gives an (empty) events list, and the earlier ones are gone";
}

}  // namespace
}  // namespace builders
