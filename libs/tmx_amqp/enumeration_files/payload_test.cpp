#include "libs/tmx_amqp/enumeration_files/payload.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/tmx_amqp/enumeration_files/lookup_test_util.h"
#include "libs/tmx_amqp/enumeration_files/parse.h"

namespace enumeration_files {
namespace {

using testing_util::FakeLookup;
using testing_util::makeField;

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

std::map<std::string, base::Value> allKnown() {
  return {{"speed", 12.5}, {"cabActive", true}, {"doorState", uint8_t{1}},
          {"headLight", true}, {"tailLight", false}};
}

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
      {"cabActive maybe", {{"cabActive", "maybe"}}, false, {12.5, {}, uint8_t{1}, uint8_t{128}},
       "error handling primitive type: error parsing type for 'cabActive': failed to parse "
       "string 'maybe' as bool"},
      {"doorState text 3", {{"doorState", "3"}}, false, {12.5, true, uint64_t{3}, uint8_t{128}}, ""},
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
      EXPECT_EQ(got.Values[i].kind(), c.want[i].kind()) << c.name << " entry " << i;
      EXPECT_EQ(got.Values[i], c.want[i]) << c.name << " entry " << i;
    }
    if (c.wantError.empty()) {
      EXPECT_FALSE(got.Err) << c.name << ": " << got.Err->Text();
    } else {
      ASSERT_TRUE(got.Err) << c.name;
      EXPECT_EQ(got.Err->Text(), c.wantError) << c.name;
    }
    std::vector<std::string> wantAsked{"speed", "cabActive", "doorState", "headLight",
                                       "tailLight"};
    if (c.nothingKnown) wantAsked.pop_back();  // an empty subfield ends the bitfield's walk
    EXPECT_EQ(lookup.asked, wantAsked) << c.name << ": one lookup per field, in order";
  }
}

TEST(MakeEnumerationListTest, FailuresCostOnlyTheirEntryAndJoinInOrder) {
  EnumerationV1 e;
  e.Fields = {makeField("a", "Double"), makeField("b", "double"), makeField("c", "enum"),
              makeField("d", "booleans", std::vector<Field>(9, makeField("x", "boolean"))),
              makeField("e", "ubyte", {makeField("ignored", "nonsense")})};
  FakeLookup lookup;
  lookup.values = {{"a", 1.0}, {"b", 2.0}, {"c", true}, {"e", uint8_t{9}}};
  EnumerationList got = MakeEnumerationList(e, lookup.fn());
  EXPECT_EQ(got.Values, (base::List{{}, 2.0, {}, {}, uint8_t{9}}));
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Text(),
            "unsupported field type Double\n"
            "error handling enum type: there currently exists no function to parse this type\n"
            "error during value conversion of booleans field: too many fields; booleans field "
            "with length 9 will not fit in uint8");
  ASSERT_EQ(got.Err->Causes().size(), 3u) << "each field's error stays reachable";
  EXPECT_EQ(got.Err->Causes()[0].Text(), "unsupported field type Double");
  EXPECT_EQ(lookup.asked, (std::vector<std::string>{"b", "c", "e"}))
      << "unsupported and oversized fields are not looked up";
  EXPECT_EQ(CountEnumeratedValues(got.Values), 2u);
}

TEST(MakeEnumerationListTest, EmptyFileGivesEmptyList) {
  FakeLookup lookup;
  EnumerationList got = MakeEnumerationList(EnumerationV1{}, lookup.fn());
  EXPECT_TRUE(got.Values.empty());
  EXPECT_FALSE(got.Err);
  EXPECT_EQ(CountEnumeratedValues(got.Values), 0u);
}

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

TEST(HandlePrimitiveTypeTest, ErrorsWrapTheirCauses) {
  const base::Error storeDown = base::Error::New("store down");
  FakeLookup lookup;
  lookup.errors = {{"speed", storeDown}};
  auto got = handlePrimitiveType(makeField("speed", "double"), lookup.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "error retrieving measurement 'speed': store down");
  EXPECT_TRUE(got.error().Is(storeDown));

  FakeLookup floats;
  floats.values = {{"speed", 3.5f}};
  got = handlePrimitiveType(makeField("speed", "double"), floats.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "error parsing type for 'speed': there currently exists no function to parse this "
            "type");
  ASSERT_EQ(got.error().Causes().size(), 1u);
}

TEST(MakeEnumerationListTest, ParsedFileOfManyFieldsKeepsPositions) {
  std::string yaml = "version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\nfields:\n";
  for (int i = 0; i < 50; ++i) {
    yaml += "  - {name: v" + std::to_string(i) + ", type: " + (i % 2 ? "ushort" : "Bogus") + "}\n";
  }
  auto parsed = Parse(yaml);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  FakeLookup lookup;
  for (int i = 0; i < 50; ++i) lookup.values["v" + std::to_string(i)] = uint16_t(i);
  EnumerationList got = MakeEnumerationList(*parsed, lookup.fn());
  ASSERT_EQ(got.Values.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(got.Values[i], i % 2 ? base::Value(uint16_t(i)) : base::Value()) << i;
  }
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err->Causes().size(), 25u);
}

}  // namespace
}  // namespace enumeration_files
