/*
 * Checks how an enumeration file and a source of values become a list with one entry per field. A
 * case builds a small file, fills a fake lookup or fake slot reader, builds the list, then
 * compares entries, joined error text and the names or slots that were asked for. The first tests
 * work through the lookup path and pin exact results, down to the handlers for a single field.
 * Later ones run one file holding many field types through the raw, prepared and slot paths and
 * demand equal outcomes, then check slot numbering and who keeps the file alive.
 */
#include "libs/tmx_amqp/enumeration_files/payload.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/logging/testing/log_capture.h"
#include "libs/tmx_amqp/enumeration_files/lookup_test_util.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"

namespace enumeration_files {
namespace {

using logging::testing::LogCapture;
using testing_util::FakeLookup;
using testing_util::FakeSlots;
using testing_util::makeField;

// Four fields but five lookups: the "booleans" field is asked for through its two subfields and
// packs them into a single entry, so lists built from this file have four entries.
EnumerationV1 trainStatus() {
  EnumerationV1 e;
  e.Version = "1.0.0";
  e.Header = {"train-status", "ORVEL", "7"};
  e.Fields = {makeField("speed", "double"), makeField("cabActive", "boolean"),
              makeField("doorState", "enum"),
              makeField("lights", "booleans",
                        {makeField("headLight", "boolean"), makeField("tailLight", "boolean")})};
  return e;
}

// A value for each of the five names trainStatus() looks up, in the kind its field passes through
// unchanged. The two lights pack from the top bit down: headLight true sets bit 7 and tailLight
// false leaves bit 6 clear, which gives the 128 expected wherever this map is used unchanged.
std::map<std::string, base::Value> allKnown() {
  return {{"speed", 12.5},
          {"cabActive", true},
          {"doorState", uint8_t{1}},
          {"headLight", true},
          {"tailLight", false}};
}

// Each row starts from allKnown() and alters at most one name, so a difference in the result
// traces back to that name. A missing speed leaves its entry empty without an error, while the
// unparsable "maybe" leaves an empty entry and an error as well; the entries after it keep their
// positions in both rows.
TEST(MakeEnumerationListTest, WorkedExample) {
  struct Case {
    std::string name;
    std::map<std::string, base::Value> changes;  // applied to allKnown(); empty Value erases
    bool nothingKnown;
    base::List want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"all known", {}, false, {12.5, true, uint8_t{1}, uint8_t{128}}, ""},
      {"no speed", {{"speed", {}}}, false, {{}, true, uint8_t{1}, uint8_t{128}}, ""},
      {"cabActive maybe",
       {{"cabActive", "maybe"}},
       false,
       {12.5, {}, uint8_t{1}, uint8_t{128}},
       "error handling primitive type: error parsing type for 'cabActive': failed to parse "
       "string 'maybe' as bool"},
      {"doorState text 3",
       {{"doorState", "3"}},
       false,
       {12.5, true, uint64_t{3}, uint8_t{128}},
       ""},
      {"nothing known", {}, true, {{}, {}, {}, {}}, ""},
  };
  for (const Case& c : cases) {
    FakeLookup lookup;
    if (!c.nothingKnown) lookup.values = allKnown();
    for (const auto& [k, v] : c.changes) {
      if (v.empty()) {
        lookup.values.erase(k);
      } else {
        lookup.values[k] = v;
      }
    }
    EnumerationList got = MakeEnumerationList(trainStatus(), lookup.fn());
    ASSERT_EQ(got.Values.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      // The kind is asserted separately because it depends on how the value arrived: doorState
      // offered as uint8 1 stays a uint8, while the text "3" comes back as a uint64.
      EXPECT_EQ(got.Values[i].kind(), c.want[i].kind()) << c.name << " entry " << i;
      EXPECT_EQ(got.Values[i], c.want[i]) << c.name << " entry " << i;
    }
    if (c.wantError.empty()) {
      // The streamed message is evaluated only when the expectation fails, so Err is not
      // dereferenced while it is unset.
      EXPECT_FALSE(got.Err) << c.name << ": " << got.Err->Text();
    } else {
      ASSERT_TRUE(got.Err) << c.name;
      EXPECT_EQ(got.Err->Text(), c.wantError) << c.name;
    }
    std::vector<std::string> wantAsked{"speed", "cabActive", "doorState", "headLight", "tailLight"};
    // With nothing known, headLight comes back empty and tailLight is never asked for, so the last
    // expected name goes.
    if (c.nothingKnown) wantAsked.pop_back();  // an empty subfield ends the bitfield's walk
    EXPECT_EQ(lookup.asked, wantAsked) << c.name << ": one lookup per field, in order";
  }
}

// Three of the five fields fail, each for its own reason: "Double" is not a supported type because
// type names are case-sensitive, a bool is neither a uint8 nor text for the enum, and nine
// booleans need more bits than a uint8 has. The subfield under the "ubyte" field has a nonsense
// type and does no harm, since a primitive field's subfields are not consulted.
TEST(MakeEnumerationListTest, FailuresCostOnlyTheirEntryAndJoinInOrder) {
  EnumerationV1 e;
  e.Fields = {makeField("a", "Double"), makeField("b", "double"), makeField("c", "enum"),
              makeField("d", "booleans", std::vector<Field>(9, makeField("x", "boolean"))),
              makeField("e", "ubyte", {makeField("ignored", "nonsense")})};
  FakeLookup lookup;
  // "a" has a value on offer, so its empty entry below comes from the unsupported type and not
  // from a missing value.
  lookup.values = {{"a", 1.0}, {"b", 2.0}, {"c", true}, {"e", uint8_t{9}}};
  EnumerationList got = MakeEnumerationList(e, lookup.fn());
  EXPECT_EQ(got.Values, (base::List{{}, 2.0, {}, {}, uint8_t{9}}));
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Text(),
            "unsupported field type Double\n"
            "error handling enum type: there currently exists no function to parse this type\n"
            "error during value conversion of booleans field: too many fields; booleans field "
            "with length 9 will not fit in uint8");
  // Joining keeps the individual errors as causes in field order, so a caller can examine one
  // without splitting the text.
  ASSERT_EQ(got.Err->Causes().size(), 3u) << "each field's error stays reachable";
  EXPECT_EQ(got.Err->Causes()[0].Text(), "unsupported field type Double");
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"b", "c", "e"}))
      << "unsupported and oversized fields are not looked up";
  // Two of the five entries carry a value: 2.0 for "b" and 9 for "e".
  EXPECT_EQ(CountEnumeratedValues(got.Values), 2u);
}

// A failing lookup is an error, unlike a lookup that finds nothing, which leaves the entry empty
// silently. In the bitfield "c" succeeds and "d" fails, and the whole entry is given up; no byte
// with only the first bit filled in is sent.
TEST(MakeEnumerationListTest, LookupErrorsCostTheirFieldOnly) {
  const base::Error storeDown = base::Error::New("store down");
  EnumerationV1 e;
  e.Fields = {makeField("a", "double"), makeField("b", "enum"),
              makeField("", "booleans", {makeField("c", "boolean"), makeField("d", "boolean")}),
              makeField("f", "ubyte")};
  FakeLookup lookup;
  lookup.values = {{"c", true}, {"f", uint8_t{4}}};
  lookup.errors = {{"a", storeDown}, {"b", storeDown}, {"d", storeDown}};
  EnumerationList got = MakeEnumerationList(e, lookup.fn());
  EXPECT_EQ(got.Values, (base::List{{}, {}, {}, uint8_t{4}}));
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Text(),
            "error handling primitive type: error retrieving measurement 'a': store down\n"
            "error handling enum type: error retrieving measurement 'b': store down\n"
            "error during value conversion of booleans field: error retrieving value for d: "
            "store down");
  EXPECT_EQ(got.Err->Causes().size(), 3u);
  // "f" is still asked for after three failed fields: an error ends the work on its own field, not
  // the walk over the file.
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"a", "b", "c", "d", "f"}));
}

// With no fields nothing is looked up and no error is collected, so Err stays unset instead of
// holding an empty join.
TEST(MakeEnumerationListTest, EmptyFileGivesEmptyList) {
  FakeLookup lookup;
  EnumerationList got = MakeEnumerationList(EnumerationV1{}, lookup.fn());
  EXPECT_TRUE(got.Values.empty());
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(CountEnumeratedValues(got.Values), 0u);
}

// A "null" field has no accepted kind, so the 5.0 found for it cannot pass straight through; it
// goes to the conversion, which yields an empty value and no error. The lookup still takes place,
// as for other primitive fields.
TEST(MakeEnumerationListTest, NullFieldIsLookedUpAndStaysEmpty) {
  EnumerationV1 e;
  e.Fields = {makeField("n", "null")};
  FakeLookup lookup;
  lookup.values = {{"n", 5.0}};
  EnumerationList got = MakeEnumerationList(e, lookup.fn());
  EXPECT_EQ(got.Values, (base::List{{}}));
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(lookup.asked, std::vector<std::string>{"n"});
}

// Acceptance goes by kind first and range second. A uint8 passes unchanged and text must parse as
// a decimal uint8, so "255" is the highest accepted and "300" and "-1" fail. A uint16 holding 7 is
// refused although the number would fit, because no other integer kind is converted. Text results
// widen to uint64, which the kind comparison below pins down.
TEST(HandleEnumTest, Cases) {
  struct Case {
    base::Value offered;
    base::Value want;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {uint8_t{7}, uint8_t{7}, ""},
      {"7", uint64_t{7}, ""},
      {"255", uint64_t{255}, ""},
      {{}, {}, ""},
      {"300", {}, "error parsing type for 'door': failed to parse string '300' as uint8"},
      {"open", {}, "error parsing type for 'door': failed to parse string 'open' as uint8"},
      {"-1", {}, "error parsing type for 'door': failed to parse string '-1' as uint8"},
      {true, {}, "there currently exists no function to parse this type"},
      {uint16_t{7}, {}, "there currently exists no function to parse this type"},
  };
  for (const Case& c : cases) {
    FakeLookup lookup;
    lookup.values = {{"door", c.offered}};
    auto got = handleEnum(makeField("door", "enum"), lookup.fn());
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.offered.ToString() << ": " << got.error().Text();
      EXPECT_EQ(got->kind(), c.want.kind()) << c.offered.ToString();
      EXPECT_EQ(*got, c.want) << c.offered.ToString();
    } else {
      ASSERT_FALSE(got) << c.offered.ToString();
      EXPECT_EQ(got.error().Text(), c.wantError);
    }
  }
}

// Both ways to fail, lookup and conversion, prefix the message with the field's name and keep the
// underlying error as a cause. That lets a caller recognise the original error with Is() instead
// of matching text.
TEST(HandlePrimitiveTypeTest, ErrorsWrapTheirCauses) {
  const base::Error storeDown = base::Error::New("store down");
  FakeLookup lookup;
  lookup.errors = {{"speed", storeDown}};
  auto got = handlePrimitiveType(makeField("speed", "double"), lookup.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "error retrieving measurement 'speed': store down");
  EXPECT_TRUE(got.error().Is(storeDown));

  // A float is not widened for a "double" field, even though 3.5 would convert exactly; the kind
  // has to match.
  FakeLookup floats;
  floats.values = {{"speed", 3.5f}};
  got = handlePrimitiveType(makeField("speed", "double"), floats.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "error parsing type for 'speed': there currently exists no function to parse this "
            "type");
  ASSERT_EQ(got.error().Causes().size(), 1u);
}

// Alternates unsupported and valid types so that a dropped or shifted entry shows up at once:
// entry i has to hold i when i is odd and be empty when i is even. Parsing accepts the unknown
// type name; it becomes an error when the list is built, which gives 25 causes for the 25 even
// fields.
TEST(MakeEnumerationListTest, ParsedFileOfManyFieldsKeepsPositions) {
  std::string yaml =
      "version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\nfields:\n";
  for (int i = 0; i < 50; ++i) {
    // Doubled braces are literal braces to fmt, so the first line reads "- {name: v0, type:
    // Bogus}".
    yaml += fmt::format("  - {{name: v{}, type: {}}}\n", i, i % 2 ? "ushort" : "Bogus");
  }
  auto parsed = Parse(yaml);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  FakeLookup lookup;
  // Even fields get values too, so their empty entries can come only from the type.
  for (int i = 0; i < 50; ++i) lookup.values[fmt::format("v{}", i)] = uint16_t(i);
  EnumerationList got = MakeEnumerationList(*parsed, lookup.fn());
  ASSERT_EQ(got.Values.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got.Values[i], i % 2 ? base::Value(uint16_t(i)) : base::Value()) << i;
  }
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Causes().size(), 25u);
}

// A file with every kind of field and failure, for comparing the ways of
// building its list.
EnumerationV1 everyKindOfField() {
  // Field order matters here: the slot test addresses fields by index, for instance 4 for the
  // unsupported type, 8 for the oversized bitfield and 9 for the one with mixed subfield types. A
  // new field belongs at the end, or those indexes and the expected lists must change with it.
  EnumerationV1 e;
  e.Version = "1.0.0";
  e.Header = {"all", "ORVEL", "1"};
  // Nine one-bit flags are one more than a uint8 holds.
  std::vector<Field> nine(9, makeField("x", "boolean"));
  e.Fields = {
      makeField("speed", "double"),
      makeField("cab", "boolean"),
      makeField("door", "enum"),
      makeField("", "booleans", {makeField("head", "boolean"), makeField("tail", "boolean")}),
      makeField("x", "Double"),
      makeField("", "antivalents",
                {makeField("s1", "antivalent"), makeField("s2", "antivalent"),
                 makeField("s3", "antivalent")}),
      makeField("n", "null"),
      makeField("price", "decimal64"),
      makeField("", "booleans", nine),
      makeField("", "booleans", {makeField("a", "boolean"), makeField("b", "antivalent")}),
      makeField("count", "uint"),
      makeField("speed", "double"),  // the same name twice
      makeField("text", "string"),
      makeField("when", "timestamp"),
  };
  return e;
}

// The list of a file whether built from the file, from its prepared form
// with a lookup, or from its prepared form with values read by slot: the
// same entries of the same kinds, the same errors, the same log entries.
TEST(MakeEnumerationListTest, PreparedAndSlotPathsAgreeWithTheLookupPath) {
  using Values = std::map<std::string, base::Value>;
  // clang-format off
  const Values rightKinds = {
      {"speed", 12.5}, {"cab", true}, {"door", uint8_t{2}}, {"head", true}, {"tail", false},
      {"s1", uint8_t{1}}, {"s2", uint8_t{2}}, {"s3", uint8_t{3}}, {"n", 1.0},
      {"price", 9.5}, {"x", true}, {"a", true}, {"count", uint32_t{70000}},
      {"text", "abc"}, {"when", uint64_t{1700000000000}}};
  // The same names offered as text, so fields of other types take the conversion route instead of
  // the direct pass for matching kinds.
  const Values asText = {
      {"speed", "12.5"}, {"cab", "T"}, {"door", "3"}, {"head", "true"}, {"tail", "0"},
      {"s1", "2"}, {"s2", "1"}, {"s3", "3"}, {"n", "x"}, {"price", "1.5"},
      {"count", "70000"}, {"text", "abc"}, {"when", "today"}};
  // "s2" is left out on purpose to the walk's effect: the antivalents field stops at that empty
  // subfield, and "s3" is not reached although it has a value.
  const Values wrongKinds = {
      {"speed", 1.5f}, {"cab", "maybe"}, {"door", true}, {"head", uint64_t{1}}, {"tail", true},
      {"s1", uint8_t{1}}, {"s3", uint8_t{3}}, {"count", uint64_t{1}}, {"text", int8_t{1}},
      {"when", "-"}, {"a", true}, {"b", uint8_t{1}}};
  const std::vector<std::pair<std::string, Values>> cases = {
      {"right kinds", rightKinds}, {"as text", asText}, {"wrong kinds", wrongKinds},
      {"nothing known", {}}};
  // clang-format on

  const auto file = std::make_shared<const EnumerationV1>(everyKindOfField());
  // The prepared form is made once and reused for all cases, so the comparison also covers
  // repeated use of one preparation.
  const auto prepared = PreparedEnumeration::Prepare(file);
  for (const auto& [name, values] : cases) {
    LogCapture logs{{.format = "text"}};
    FakeLookup lookup;
    lookup.values = values;
    EnumerationList want = MakeEnumerationList(*file, lookup.fn());
    // The list built from the raw file sets the reference, including how many log lines it wrote.
    // The capture is cleared before each of the other two builds so that their counts start from
    // zero.
    const size_t wantLogs = logs.Lines().size();
    ASSERT_EQ(want.Values.size(), file->Fields.size()) << name;

    logs.Clear();
    FakeLookup preparedLookup;
    preparedLookup.values = values;
    EnumerationList viaPrepared = MakeEnumerationList(*prepared, preparedLookup.fn());
    const size_t preparedLogs = logs.Lines().size();

    logs.Clear();
    FakeSlots slots;
    slots.prepared = prepared.get();
    slots.values = values;
    EnumerationList viaSlots = MakeEnumerationList(*prepared, slots.fn());
    const size_t slotLogs = logs.Lines().size();

    EXPECT_EQ(preparedLookup.asked, lookup.asked) << name;
    // Strictly rising slot numbers prove order and absence of repeats together. Gaps are allowed:
    // with nothing known, the empty "head" in slot 3 ends its bitfield and the next slot read is
    // 5, for "s1".
    for (size_t i = 1; i < slots.asked.size(); ++i) {
      EXPECT_LT(slots.asked[i - 1], slots.asked[i]) << name << ": each slot once, in order";
    }
    for (const EnumerationList* got : {&viaPrepared, &viaSlots}) {
      const char* path = got == &viaPrepared ? "prepared" : "slots";
      ASSERT_EQ(got->Values.size(), want.Values.size()) << name << " " << path;
      for (size_t i = 0; i < want.Values.size(); ++i) {
        EXPECT_EQ(got->Values[i].kind(), want.Values[i].kind()) << name << " " << path << " " << i;
        EXPECT_EQ(got->Values[i], want.Values[i]) << name << " " << path << " " << i;
      }
      // Both sides must agree on having an error before the texts are compared, since want.Err
      // alone decides whether both are dereferenced.
      ASSERT_EQ(got->Err.has_value(), want.Err.has_value()) << name << " " << path;
      if (want.Err) {
        EXPECT_EQ(got->Err->Text(), want.Err->Text()) << name << " " << path;
        EXPECT_EQ(got->Err->Causes().size(), want.Err->Causes().size()) << name << " " << path;
      }
    }
    EXPECT_EQ(preparedLogs, wantLogs) << name;
    EXPECT_EQ(slotLogs, wantLogs) << name;
  }
}

// The exact expectations for the right kinds, so that agreement above is
// agreement with the rules and not with a shared mistake.
TEST(MakeEnumerationListTest, EveryKindOfFieldFromSlots) {
  const auto prepared =
      PreparedEnumeration::Prepare(std::make_shared<const EnumerationV1>(everyKindOfField()));
  // The bytes expected below follow from these values. In the booleans field, head true and tail
  // false give 0x80. Antivalents take two bits each from the top: 1, 2, 3 become 01, 10, 11, and
  // the unused last pair stays 00, giving 0b01101100. The door text "7" becomes a uint64, and
  // "speed", named by two fields, fills two entries.
  FakeSlots slots;
  slots.prepared = prepared.get();
  // clang-format off
  slots.values = {{"speed", 12.5}, {"cab", true}, {"door", "7"}, {"head", true},
                  {"tail", false}, {"s1", uint8_t{1}}, {"s2", uint8_t{2}}, {"s3", uint8_t{3}},
                  {"n", 1.0}, {"price", 9.5}, {"a", true}, {"b", uint8_t{1}},
                  {"count", uint32_t{70000}}, {"text", "abc"}, {"when", uint64_t{5}}};
  // clang-format on
  EnumerationList got = MakeEnumerationList(*prepared, slots.fn());
  // clang-format off
  EXPECT_EQ(got.Values, (base::List{12.5, true, uint64_t{7}, uint8_t{0x80}, {},
                                    uint8_t{0b01101100}, {}, 9.5, {}, {}, uint32_t{70000}, 12.5,
                                    "abc", uint64_t{5}}));
  // clang-format on
  ASSERT_TRUE(got.Err);
  // Four entries are empty but three errors are reported, because the "null" field ends up empty
  // without failing. The mixed bitfield fails although "a" and "b" both have values of their
  // declared types.
  EXPECT_EQ(got.Err->Text(),
            "unsupported field type Double\n"
            "error during value conversion of booleans field: too many fields; booleans field "
            "with length 9 will not fit in uint8\n"
            "error during value conversion of booleans field: booleans can only contain boolean "
            "type fields, not antivalent type fields");
}

TEST(PreparedEnumerationTest, SlotsFollowLookupOrder) {
  // The prepared form refers to this object and does not copy it, as the address comparison at the
  // end shows, so it has to outlive `prepared`.
  const EnumerationV1 e = everyKindOfField();
  const PreparedEnumeration prepared(e);
  std::vector<std::string> names;
  for (size_t s = 0; s < prepared.SlotCount(); ++s) names.push_back(prepared.SlotName(s));
  // Unsupported fields and oversized bitfields have no slot; a bitfield
  // whose subfield types fail later still has one per subfield.
  EXPECT_EQ(names,
            (std::vector<std::string>{"speed", "cab", "door", "head", "tail", "s1", "s2", "s3", "n",
                                      "price", "a", "b", "count", "speed", "text", "when"}));
  ASSERT_EQ(prepared.Fields().size(), e.Fields.size());
  // Speed, cab and door take slots 0 to 2, so the first bitfield starts at 3 and covers 3 and 4.
  EXPECT_EQ(prepared.Fields()[3].FirstSlot, 3u);
  EXPECT_EQ(prepared.Fields()[3].SlotCount, 2u);
  EXPECT_EQ(prepared.Fields()[4].Handling, FieldHandling::kUnsupported);
  EXPECT_EQ(prepared.Fields()[4].SlotCount, 0u);
  EXPECT_FALSE(prepared.Fields()[8].Fits);
  EXPECT_FALSE(prepared.Fields()[9].SubfieldTypesValid);
  EXPECT_TRUE(prepared.Fields()[5].SubfieldTypesValid);
  // No accepted kind means no value of a "null" field skips the conversion.
  EXPECT_EQ(prepared.Fields()[6].Accepted, std::nullopt) << "null";
  EXPECT_EQ(prepared.Fields()[0].Accepted, base::Kind::kDouble);
  EXPECT_EQ(&prepared.File(), &e);
}

TEST(PreparedEnumerationTest, PrepareKeepsTheFileAlive) {
  auto file = std::make_shared<const EnumerationV1>(trainStatus());
  std::weak_ptr<const EnumerationV1> watch = file;
  // Moving the pointer in leaves the prepared form as the sole owner. If the local pointer kept
  // its share, the file would survive the reset below and the last expectation would fail.
  auto prepared = PreparedEnumeration::Prepare(std::move(file));
  EXPECT_FALSE(watch.expired());
  FakeSlots slots;
  slots.prepared = prepared.get();
  slots.values = allKnown();
  EXPECT_EQ(MakeEnumerationList(*prepared, slots.fn()).Values,
            (base::List{12.5, true, uint8_t{1}, uint8_t{128}}));
  prepared.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace enumeration_files
