// The compact lines of messages the service's own builders make, decoded by
// the tap as it prints them.
#include "tools/tmx_tap/compact.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/tmx_tap/tap_test_messages.h"

namespace tap {
namespace {

using namespace tap::test_messages;

// Runs real service messages through Decode and CompactLine and compares the whole line, so a
// change in spacing, value order or number format fails here as well as a wrong value.
TEST(TapCompactTest, OneShortLinePerKind) {
  // The list has 6 entries but yields 9 named values, because the three Cab names share one
  // bitfield and the two Brake names another. With five shown by default, 9 - 5 gives the "+4" of
  // the first case.
  const auto measurementsFile = parse(kMeasurementsYaml);
  const base::List full = serviceList(measurementsFile, {{"Speed", uint16_t{87}},
                                                         {"TrainMode", uint8_t{1}},
                                                         {"CabActive", true},
                                                         {"CabA", false},
                                                         {"CabB", true},
                                                         {"BrakeA", uint8_t{2}},
                                                         {"BrakeB", uint8_t{1}},
                                                         {"LineVoltage", 15000.5f},
                                                         {"Label", std::string("a b")}});
  // State 9 has no name in the file, so Decode leaves the name null and the line has to fall back
  // to the number.
  const base::List undeclared =
      serviceList(measurementsFile, {{"Speed", uint16_t{3}}, {"TrainMode", uint8_t{9}}});
  // Speed gets no value here, which makes it a null entry of the list. A null value still counts
  // as present: asked for by name it prints "Speed=null", while a name the message lacks, such as
  // "Nope", prints nothing.
  const base::List longText = serviceList(
      measurementsFile, {{"Label", std::string("a label far longer than any line should show")}});
  const std::string measurements = "pubsub/tavi/toshore/4711/tmx/measurements.v1";
  const std::string counters = builders::GetCountersAddress("4711");
  const std::string events = builders::GetEventsAddress("4711");
  base::StringMap counterMap = builders::NewCounterMessageBuilder()
                                   .WithEnumeration("test-counters")
                                   .WithCreatedTimestamp(kCreated)
                                   .WithCountersList({uint64_t{5}, 2.5})
                                   .Build();
  // The event builder pads the code, so "12" arrives as "0012". The closing time is one second
  // after kCreated, hence 15:31.042 against 15:30.042.
  base::StringMap closedEvent = builders::NewEventMessageBuilder()
                                    .WithEventCode("12")
                                    .WithReportedBy("RCU")
                                    .WithCategory("2")
                                    .WithOpenedTimestamp(kCreated)
                                    .WithClosedTimestamp(kCreated + 1s)
                                    .Build();
  // Two open events make the list print as "events=[2]". The body also has a creation time, which
  // the expected line doesn't repeat among the values.
  base::StringMap open = builders::NewOpenEventMessageBuilder()
                             .WithCreatedTimestamp(kCreated)
                             .WithReportedBy("RCU")
                             .AddOpenEvent("12", kCreated)
                             .AddOpenEvent("13", kCreated)
                             .Build();

  struct Case {
    const char* name;
    proton::message message;
    CompactOptions options;
    // The complete expected line, address included. A cut text keeps 21 characters plus "...", 24
    // in the quotes.
    std::string line;
  };
  // Cases with empty options use the default of five values and no field list. Those that set
  // `fields` show no "+<n>", even though values of the message are left out.
  const std::vector<Case> cases = {
      {"measurements: the first five values, enum by name, the rest counted",
       measurementsMessage(7, full),
       {},
       measurements + " measurements #7 2024-03-07T08:15:30.042Z test-measurements Speed=87 "
                      "TrainMode=shunting CabActive=true CabA=false CabB=true +4"},
      {"measurements: the named fields in the order asked, an unknown name left out",
       measurementsMessage(7, full),
       {.fields = {"LineVoltage", "Nope", "Label", "BrakeA"}},
       measurements + " measurements #7 2024-03-07T08:15:30.042Z test-measurements "
                      "LineVoltage=15000.5 Label=\"a b\" BrakeA=2"},
      {"an enum value the file does not declare shows its number",
       measurementsMessage(8, undeclared),
       {.fields = {"TrainMode"}},
       measurements + " measurements #8 2024-03-07T08:15:30.042Z test-measurements TrainMode=9"},
      {"a long text is cut",
       measurementsMessage(9, longText),
       {.fields = {"Label", "Speed"}},
       measurements + " measurements #9 2024-03-07T08:15:30.042Z test-measurements "
                      "Label=\"a label far longer th...\" Speed=null"},
      {"an enumeration the tap does not know: values by position",
       measurementsMessage(1, {uint16_t{3}, base::Value()}, "other"),
       {},
       measurements + " measurements #1 2024-03-07T08:15:30.042Z other #0=3 #1=null"},
      {"counters",
       envelope(counters, 3, base::List{base::Value(counterMap)}),
       {},
       counters + " counters #3 2024-03-07T08:15:30.042Z test-counters Counter01=5 Counter02=2.5"},
      {"a closed event: all of its entries",
       envelope(events, 4, closedEvent, "event"),
       {},
       events + " event #4 2024-03-07T08:15:30.042Z category=2 closed=2024-03-07T08:15:31.042Z "
                "code=0012 opened=2024-03-07T08:15:30.042Z reported_by=RCU"},
      {"open events: the list by its length",
       envelope(events, 5, open, "openevents"),
       {},
       events + " openevents #5 2024-03-07T08:15:30.042Z events=[2] reported_by=RCU"},
  };
  const Decoder dec = decoder();
  for (const Case& c : cases) {
    // The link address can stay empty because these messages carry their own "to" address, which
    // Decode prefers.
    const std::string line = CompactLine(dec.Decode(c.message, ""), c.options);
    EXPECT_EQ(line, c.line) << c.name;
    // One message must stay on one line, otherwise a watcher could not tell where the next one
    // starts.
    EXPECT_EQ(line.find('\n'), std::string::npos) << c.name;
  }
}

// The decoded record is altered by hand, since Decode itself neither writes "_check" nor would
// give a null sequence for a message numbered 3.
TEST(TapCompactTest, CheckProblemsAndAMissingSequenceFollowTheValues) {
  Decoded d = decoder().Decode(measurementsMessage(3, {uint16_t{3}}, "other"), "");
  // A null sequence prints as "#-", so the position after the type is still filled.
  d.record["sequence"] = nullptr;
  // Two plain strings in braces become a JSON array, not an object. The line joins them with "; "
  // after a single "!check:".
  d.record["_check"] = {"sequence gap: 3 after 1", "list of 1 values"};
  EXPECT_EQ(
      CompactLine(d, {}),
      "pubsub/tavi/toshore/4711/tmx/measurements.v1 measurements #- "
      "2024-03-07T08:15:30.042Z other #0=3  !check: sequence gap: 3 after 1; list of 1 values");
}

// Empty names come from leading, doubled or trailing commas: ",Speed,," has three of them and
// leaves just "Speed". An empty text gives an empty list, which CompactOptions reads as "show the
// first values".
TEST(TapCompactTest, SplitFieldList) {
  EXPECT_EQ(SplitFieldList("Speed,TrainMode"), (std::vector<std::string>{"Speed", "TrainMode"}));
  EXPECT_EQ(SplitFieldList(",Speed,,"), (std::vector<std::string>{"Speed"}));
  EXPECT_TRUE(SplitFieldList("").empty());
}

}  // namespace
}  // namespace tap
