// The tap decodes what the service's own builders make: the value lists come
// from MakeEnumerationList over a file, the envelope from NewEnvelope, so a
// change of bit order, envelope or body shape on either side shows here.
#include "tools/tmx_tap/decode.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/tmx_amqp/builders/addresses.h"
#include "libs/tmx_amqp/builders/envelope.h"
#include "libs/tmx_amqp/builders/message_builders.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"
#include "libs/tmx_amqp/enumeration_files/payload.h"
#include "tools/tmx_tap/tap_test_messages.h"

namespace tap {
namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace tap::test_messages;

// Compares the complete record as text, which pins the key order along with the values.
TEST(TapDecodeTest, MeasurementsNamedFieldByFieldWithTheEnvelope) {
  const auto file = parse(kMeasurementsYaml);
  // Nine named values go into a list of six entries: the Cab names are packed into one byte, the
  // Brake names into another. That the same nine come out again shows that packing and unpacking
  // agree on the bit order.
  const base::List list = serviceList(file, {{"Speed", uint16_t{87}},
                                             {"TrainMode", uint8_t{1}},
                                             {"CabActive", true},
                                             {"CabA", false},
                                             {"CabB", true},
                                             {"BrakeA", uint8_t{2}},
                                             {"BrakeB", uint8_t{1}},
                                             {"LineVoltage", 15000.5f},
                                             {"Label", std::string("a\"b")}});
  // The message has its own "to", so "ignored" must not appear as the address.
  const Decoded d = decoder().Decode(measurementsMessage(7, list), "ignored");

  // The Cab values come back as booleans and the Brake values as numbers, because "booleans" use
  // one bit per subfield and "antivalents" two. The enum carries number and name, and the quote in
  // the label is escaped by the JSON output.
  EXPECT_EQ(d.record.dump(),
            R"({"address":"pubsub/tavi/toshore/4711/tmx/measurements.v1","sequence":7,)"
            R"("created":"2024-03-07T08:15:30.042Z","designation":4711,"type":"measurements",)"
            R"("body":{"created":"2024-03-07T08:15:30.042Z","enumeration":"test-measurements",)"
            R"("measurements":{"Speed":87,"TrainMode":{"value":1,"name":"shunting"},)"
            R"("CabActive":true,"CabA":false,"CabB":true,"BrakeA":2,"BrakeB":1,)"
            R"("LineVoltage":15000.5,"Label":"a\"b"}}})");
  EXPECT_THAT(d.findings, IsEmpty());
  // The number is also held outside the JSON, as an integer.
  EXPECT_EQ(d.sequence, 7);
}

// Tells an empty entry from a zero one, and checks that null passes the type check without a
// finding.
TEST(TapDecodeTest, EmptyEntriesAndABitfieldWithoutValueStayNull) {
  const auto file = parse(kMeasurementsYaml);
  // CabActive is given without its two companions, so the service can't fill the byte and sends
  // the whole bitfield as null.
  const base::List list = serviceList(file, {{"Speed", uint16_t{0}}, {"CabActive", true}});
  const Decoded d = decoder().Decode(measurementsMessage(1, list), "");
  const json& m = d.record["body"]["measurements"];
  // Zero is a value and must not turn into null.
  EXPECT_EQ(m["Speed"], 0);
  EXPECT_TRUE(m["TrainMode"].is_null());
  // The subfields appear one by one as null, not as a single null under the name of their
  // bitfield.
  for (const char* name : {"CabActive", "CabA", "CabB", "BrakeA", "BrakeB", "LineVoltage"}) {
    EXPECT_TRUE(m[name].is_null())
        << name << " (a bitfield with a missing subfield is sent as null)";
  }
  EXPECT_THAT(d.findings, IsEmpty()) << "null entries are no fault";
}

// The three messages share sequence number 3 on purpose: if their keys were equal too, they would
// look like repeats of one message.
TEST(TapDecodeTest, EveryKindGetsItsTypeAndASequenceKeyOfItsOwn) {
  const Decoder dec = decoder();
  const std::string events = builders::GetEventsAddress("4711");
  base::StringMap counters = builders::NewCounterMessageBuilder()
                                 .WithEnumeration("test-counters")
                                 .WithCreatedTimestamp(kCreated)
                                 .WithCountersList({uint64_t{5}, 2.5})
                                 .Build();
  base::StringMap event = builders::NewEventMessageBuilder()
                              .WithEventCode("12")
                              .WithReportedBy("RCU")
                              .WithCategory("2")
                              .WithOpenedTimestamp(kCreated)
                              .Build();
  // The code stays "12" inside an open event, while the event builder above turns the same code
  // into "0012".
  base::StringMap open = builders::NewOpenEventMessageBuilder()
                             .WithCreatedTimestamp(kCreated)
                             .WithReportedBy("RCU")
                             .AddOpenEvent("12", kCreated)
                             .Build();
  struct Case {
    proton::message message;
    std::string type;
    std::string body;
  };
  // The expected bodies list their keys alphabetically, the order in which the builders' maps
  // arrive, and the decoder keeps it. The counters case has its values named by the file; the two
  // event kinds have no value list to name.
  const std::vector<Case> cases = {
      {envelope(builders::GetCountersAddress("4711"), 3, base::List{base::Value(counters)}),
       "counters",
       R"({"counters":{"Counter01":5,"Counter02":2.5},"created":"2024-03-07T08:15:30.042Z","enumeration":"test-counters"})"},
      {envelope(events, 3, event, "event"), "event",
       R"({"category":"2","code":"0012","opened":"2024-03-07T08:15:30.042Z","reported_by":"RCU"})"},
      {envelope(events, 3, open, "openevents"), "openevents",
       R"({"created":"2024-03-07T08:15:30.042Z","events":[{"code":"12","opened":"2024-03-07T08:15:30.042Z"}],"reported_by":"RCU"})"},
  };
  // A set drops duplicates, so its size equals the number of cases only if the keys all differ.
  std::set<std::string> keys;
  for (const Case& c : cases) {
    const Decoded d = dec.Decode(c.message, "");
    EXPECT_EQ(d.record["type"], c.type);
    EXPECT_EQ(d.record["body"].dump(), c.body) << c.type;
    EXPECT_THAT(d.findings, IsEmpty()) << c.type;
    keys.insert(d.sequenceKey);
  }
  EXPECT_EQ(keys.size(), cases.size()) << "events and open events share an address but count apart";
}

// Each message breaks one rule, and the matcher demands exactly one finding, so a check that also
// fires on a neighbouring problem fails the test.
TEST(TapDecodeTest, FindingsOfOneMessage) {
  const auto file = parse(kMeasurementsYaml);
  // Two values are given, but the list has an entry for each of the file's 6 fields, the rest
  // null. The variants below are copies with one change each.
  base::List good = serviceList(file, {{"Speed", uint16_t{1}}, {"TrainMode", uint8_t{0}}});
  base::List longer = good;
  longer.push_back(uint32_t{99});
  // Keeps the first two entries and cuts the nulls off, which is a finding: an absent entry is not
  // the same as a null one.
  base::List shorter(good.begin(), good.begin() + 2);
  base::List wrongType = good;
  // The number itself would fit a ushort; the AMQP type alone causes the finding.
  wrongType[0] = uint32_t{1};  // a uint where the file says ushort
  base::List undeclared = good;
  // The type is right, so the type check passes and the enum check is the one to report.
  undeclared[1] = uint8_t{16};  // no TrainMode state 16

  struct Case {
    const char* name;
    proton::message message;
    std::string finding;
  };
  // The last case sends a list of two numbers where one map is expected, so no value list is
  // looked at and no further finding can arise.
  const std::vector<Case> cases = {
      {"trailing value", measurementsMessage(1, longer),
       "list of 7 values, but test-measurements has 6 fields"},
      {"missing values", measurementsMessage(1, shorter),
       "list of 2 values, but test-measurements has 6 fields"},
      {"wrong AMQP type", measurementsMessage(1, wrongType),
       "Speed: AMQP type uint, but the file says ushort"},
      {"undeclared enum value", measurementsMessage(1, undeclared),
       "TrainMode: 16 is none of its enum values"},
      {"body not a list of one map",
       envelope(builders::GetMeasurementsAddress("4711"), 1, base::List{uint8_t{1}, uint8_t{2}}),
       "body is not a list of one map"},
  };
  const Decoder dec = decoder();
  for (const Case& c : cases) {
    const Decoded d = dec.Decode(c.message, "");
    EXPECT_THAT(d.findings, ElementsAre(c.finding)) << c.name;
  }
  // A finding doesn't drop data: the seventh value is kept in "_unknown".
  const Decoded longerDecoded = dec.Decode(measurementsMessage(1, longer), "");
  EXPECT_EQ(longerDecoded.record["body"]["measurements"]["_unknown"].dump(), "[99]");
  // The undeclared number is kept too, with a null name in place of a state.
  const Decoded undeclaredDecoded = dec.Decode(measurementsMessage(1, undeclared), "");
  EXPECT_EQ(undeclaredDecoded.record["body"]["measurements"]["TrainMode"].dump(),
            R"({"value":16,"name":null})");
}

// With no file to go by, the list stays a plain array with its null in place. There is no field
// count to compare with either, so its length raises no finding.
TEST(TapDecodeTest, UnknownEnumerationKeepsTheListAsItIs) {
  const Decoded d =
      decoder().Decode(measurementsMessage(1, {uint16_t{3}, base::Value()}, "other"), "");
  EXPECT_EQ(d.record["body"]["measurements"].dump(), "[3,null]");
  EXPECT_THAT(d.findings, IsEmpty());
}

// Checks the fallback address alone. The payload is arbitrary, as the address is settled before
// the body is read.
TEST(TapDecodeTest, LinkAddressStandsInForAMissingTo) {
  auto message = builders::NewEnvelope("a", kCreated, builders::kCountersTTL, 1, "4711")
                     .WithPayload(base::StringMap{{"k", "v"}})
                     .Build();
  ASSERT_TRUE(message.has_value());
  // Cleared after building, since the envelope was made with the address "a".
  message->amqp.to("");
  EXPECT_EQ(decoder().Decode(message->amqp, "from-link").record["address"], "from-link");
}

// Covers the conversions where a plain cast would lose something: float digits, NaN, numbers
// beyond the signed range, and leading zeros in hex.
TEST(TapDecodeTest, ValuesOfEveryAmqpType) {
  struct Case {
    proton::value value;
    std::string json;
  };
  // The float 0.1f must print as "0.1", not with the extra digits of its double value. NaN comes
  // out as a quoted text, because JSON has no number for it. The binary value is given its length
  // explicitly and includes a byte above 0x7f.
  const std::vector<Case> cases = {
      {proton::value(), "null"},
      {proton::value(0.1f), "0.1"},
      {proton::value(-2.5), "-2.5"},
      {proton::value(std::numeric_limits<double>::quiet_NaN()), "\"nan\""},
      {proton::value(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {proton::value(int8_t{-7}), "-7"},
      {proton::value(proton::symbol("sym")), "\"sym\""},
      {proton::value(proton::timestamp(1709799330042)), "\"2024-03-07T08:15:30.042Z\""},
      {proton::value(proton::binary(std::string("\x01\xff", 2))), "\"01ff\""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToJson(c.value).dump(), c.json) << c.json;
}

// The last two types give an empty list, which turns the check off: "null" has nothing to compare,
// and "Ushort" is not a primitive name because of its capital letter.
TEST(TapDecodeTest, AcceptedTypes) {
  struct Case {
    std::string type;
    std::vector<std::string> accepted;
  };
  const std::vector<Case> cases = {
      {"ushort", {"ushort"}},
      {"enum", {"ubyte", "ulong"}},
      {"booleans", {"ubyte"}},
      {"antivalents", {"ubyte"}},
      {"null", {}},
      {"Ushort", {}},
  };
  for (const Case& c : cases) {
    // Setting the type is enough, as the accepted names depend on nothing else in the field.
    enumeration_files::Field f;
    f.Type = c.type;
    EXPECT_EQ(AcceptedAmqpTypes(f), c.accepted) << c.type;
  }
}

// Goes through good files, then one bad file beside them, then no directory, in this order on the
// same path.
TEST(TapDecodeTest, LoadEnumerationDirectory) {
  // The process id keeps test runs at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tmx_tap_enum_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "m.yaml") << kMeasurementsYaml;
  std::ofstream(dir / "c.yml") << kCountersYaml;
  // Would fail the load if it were read, so the success below shows that other extensions are
  // skipped.
  std::ofstream(dir / "notes.txt") << "not yaml";
  auto files = LoadEnumerationDirectory(dir.string());
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  // Both ".yaml" and ".yml" count, one file of each.
  EXPECT_EQ(files->size(), 2u);
  EXPECT_TRUE(files->contains("test-counters"));

  // The two good files are still there, yet the whole load has to fail and the error has to name
  // the file at fault.
  std::ofstream(dir / "bad.yaml") << "version: 2.0.0\n";
  auto bad = LoadEnumerationDirectory(dir.string());
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("bad.yaml"));
  // Removed before the last check, which needs the same path to be missing.
  std::filesystem::remove_all(dir);
  EXPECT_FALSE(LoadEnumerationDirectory(dir.string()).has_value()) << "a missing directory fails";
}

}  // namespace
}  // namespace tap
