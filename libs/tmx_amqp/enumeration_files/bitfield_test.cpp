/*
 * Checks bitfield packing from the whole field down to the single bit operations. A table of cases
 * runs through CalculateBitfield with values found by name, then through MakeEnumerationList with
 * values read by slot, and both paths must agree on value, error text and number of lookups.
 * Separate tests cover the moment at which subfield types are checked, the cause kept inside a
 * lookup error, and the two bit helpers.
 */
#include "libs/tmx_amqp/enumeration_files/bitfield.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/tmx_amqp/enumeration_files/lookup_test_util.h"

namespace enumeration_files {
namespace {

using testing_util::FakeLookup;
using testing_util::FakeSlots;
using testing_util::makeField;

// Builds a parent whose subfields all share one type. The parent's own name stays empty because
// only subfield names are looked up.
Field bitfieldOf(std::string type, const std::string& subType,
                 const std::vector<std::string>& names) {
  std::vector<Field> subs;
  subs.reserve(names.size());
  for (const std::string& n : names) subs.push_back(makeField(n, subType));
  return makeField("", std::move(type), std::move(subs));
}

struct BitfieldCase {
  std::string name;
  std::string type;
  // The size of this list also sets the number of subfields, so nine values are enough to trigger
  // the count error.
  std::vector<base::Value> values;  // subfield i is named s<i> and gets values[i]
  base::Value want;                 // when wantError is empty
  std::string wantError;
  // Shows where the walk stopped: 0 means the field was refused before any lookup, and 2 of 3
  // means the second subfield ended it.
  size_t wantLookups;
};

// Expected bytes follow from the slot order. Antivalents 1 2 3 0 have indexes 3 to 0 and give 64 +
// 32 + 12 + 0 = 108; booleans true false true set bits 7 and 5, 128 + 32 = 160. A two-bit value
// among booleans is placed at twice its index: at subfield 5 the index is 2, so 3 lands on bits 4
// and 5 (0x30), while at subfield 0 the index is 7 and the value is dropped.
TEST(CalculateBitfieldTest, Placements) {
  const std::string noParser = "there currently exists no function to parse this type";
  // clang-format off
  const std::vector<BitfieldCase> cases = {
      {"booleans true false true", "booleans", {true, false, true}, uint8_t{160}, "", 3},
      {"booleans two flags use bits 7 and 6", "booleans", {true, true}, uint8_t{0xC0}, "", 2},
      {"booleans eight flags", "booleans",
       {true, false, false, false, false, false, false, true}, uint8_t{0x81}, "", 8},
      {"booleans text spellings", "booleans", {"true", "F", "1", "T"}, uint8_t{0xA0 | 0x10}, "", 4},
      {"antivalents 1 2 3 0", "antivalents",
       {uint8_t{1}, uint8_t{2}, uint8_t{3}, uint8_t{0}}, uint8_t{108}, "", 4},
      {"antivalents keep the low two bits", "antivalents", {uint8_t{6}}, uint8_t{0x80}, "", 1},
      {"antivalents number text", "antivalents", {"2", "3"}, uint8_t{0xB0}, "", 2},
      {"antivalents boolean sets one bit", "antivalents", {true}, uint8_t{0x08}, "", 1},
      {"antivalents text 1 reads as a boolean", "antivalents", {"1"}, uint8_t{0x08}, "", 1},
      {"booleans two-bit value in a low slot", "booleans",
       {false, false, false, false, false, uint8_t{3}}, uint8_t{0x30}, "", 6},
      {"booleans two-bit value in a high slot is lost", "booleans", {uint8_t{3}}, uint8_t{0}, "", 1},
      {"empty fields give zero", "booleans", {}, uint8_t{0}, "", 0},
      {"second of three missing empties the entry", "booleans", {true, base::Value(), true},
       base::Value(), "", 2},
      {"text maybe", "booleans", {"maybe"}, {},
       "error parsing type for 's0': failed to parse string 'maybe' as int8", 1},
      {"text 200 is beyond int8", "antivalents", {"200"}, {},
       "error parsing type for 's0': failed to parse string '200' as int8", 1},
      {"text -1", "booleans", {"-1"}, {}, "value -1 is out of range for uint8", 1},
      {"uint64 value", "booleans", {uint64_t{1}}, {}, noParser, 1},
      {"double value", "antivalents", {1.0}, {}, noParser, 1},
      {"error stops the walk", "booleans", {true, 1.0, true}, {}, noParser, 2},
      {"nine booleans", "booleans", std::vector<base::Value>(9, true), {},
       "too many fields; booleans field with length 9 will not fit in uint8", 0},
      {"five antivalents", "antivalents", std::vector<base::Value>(5, uint8_t{1}), {},
       "too many fields; antivalents field with length 5 will not fit in uint8", 0},
      {"other type", "boolean", {true}, {},
       "only booleans or antivalents can be compressed to a bitfield, not boolean", 0},
  };
  // clang-format on
  for (const BitfieldCase& c : cases) {
    std::vector<std::string> names;
    FakeLookup lookup;
    for (size_t i = 0; i < c.values.size(); ++i) {
      names.push_back(fmt::format("s{}", i));
      lookup.values[names.back()] = c.values[i];
    }
    // Subfield types match the parent here, so no case fails on them; mismatches have their own
    // test below.
    std::string subType = c.type == "antivalents" ? "antivalent" : "boolean";
    const Field bitfield = bitfieldOf(c.type, subType, names);
    auto got = CalculateBitfield(bitfield, lookup.fn());
    if (c.wantError.empty()) {
      // A failed ASSERT leaves the whole test, so the cases after it do not run; it is needed
      // because the next lines dereference the result.
      ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
      // Comparing the kind as well pins down that a byte of zero is a uint8 and a missing subfield
      // gives an empty value.
      EXPECT_EQ(got->kind(), c.want.kind()) << c.name;
      EXPECT_EQ(*got, c.want) << c.name << " gave " << got->ToString();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Text(), c.wantError) << c.name;
    }
    EXPECT_EQ(lookup.asked.size(), c.wantLookups) << c.name;

    // The same field in a prepared file with values read by slot: the
    // list's entry and error are the bitfield's.
    if (c.type != "booleans" && c.type != "antivalents") continue;
    EnumerationV1 file;
    file.Fields = {bitfield};
    const PreparedEnumeration prepared(file);
    FakeSlots slots;
    // This is a pointer to a local, so prepared has to be declared before slots and outlive the
    // calls made through it.
    slots.prepared = &prepared;
    slots.values = lookup.values;
    EnumerationList list = MakeEnumerationList(prepared, slots.fn());
    // The single field must yield one entry even when its conversion fails; the entry is then
    // empty and the error is reported in list.Err.
    ASSERT_EQ(list.Values.size(), 1u) << c.name;
    EXPECT_EQ(slots.asked.size(), c.wantLookups) << c.name;
    if (c.wantError.empty()) {
      EXPECT_FALSE(list.Err) << c.name;
      EXPECT_EQ(list.Values[0].kind(), c.want.kind()) << c.name;
      EXPECT_EQ(list.Values[0], c.want) << c.name;
    } else {
      EXPECT_EQ(list.Values[0], base::Value()) << c.name;
      ASSERT_TRUE(list.Err) << c.name;
      // The list puts the parent's type in front of the bitfield's own error text, which must
      // otherwise arrive unchanged.
      EXPECT_EQ(list.Err->Text(),
                "error during value conversion of " + c.type + " field: " + c.wantError)
          << c.name;
    }
  }
}

// The parent passes Validate in both halves, so the error can only come from the check made on
// each subfield during the walk.
TEST(CalculateBitfieldTest, SubfieldTypesAreCheckedAsTheWalkReachesThem) {
  FakeLookup lookup;
  // The value of b is a kind that could be packed, so its declared type alone causes the failure.
  lookup.values = {{"a", true}, {"b", uint8_t{1}}};
  Field booleans =
      makeField("", "booleans", {makeField("a", "boolean"), makeField("b", "antivalent")});
  auto got = CalculateBitfield(booleans, lookup.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "booleans can only contain boolean type fields, not antivalent type fields");
  // Subfield a was fetched before b was examined, and b was refused before its lookup.
  EXPECT_EQ(lookup.asked, std::vector<std::string>{"a"});

  Field antivalents = makeField("", "antivalents", {makeField("b", "boolean")});
  got = CalculateBitfield(antivalents, lookup.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(),
            "antivalents can only contain antivalent type fields, not boolean type fields");
}

TEST(CalculateBitfieldTest, LookupErrorKeepsItsCause) {
  const base::Error storeDown = base::Error::New("store down");
  FakeLookup lookup;
  lookup.errors = {{"a", storeDown}};
  auto got = CalculateBitfield(makeField("", "booleans", {makeField("a", "boolean")}), lookup.fn());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "error retrieving value for a: store down");
  // Matching by Is as well as by text shows that wrapping keeps the original error reachable for
  // callers.
  EXPECT_TRUE(got.error().Is(storeDown));
}

TEST(BitfieldBitOperationsTest, SetBitsAndDropOverflow) {
  uint8_t r = 0;
  setBitIfTrue(false, 3, r);
  EXPECT_EQ(r, 0);
  setBitIfTrue(true, 3, r);
  // r is not reset between calls, so bit 7 joins bit 3: 0x80 | 0x08 = 0x88.
  setBitIfTrue(true, 7, r);
  EXPECT_EQ(r, 0x88);
  r = 0;
  // Only the low two bits of 0xFF survive; without the mask the whole byte would be filled.
  set2BitValue(0xFF, 0, r);
  EXPECT_EQ(r, 0x03);
  // Index 3 shifts by six, so 2 becomes 0x80 and joins the 0x03 already there.
  set2BitValue(2, 3, r);
  EXPECT_EQ(r, 0x83);
  set2BitValue(3, 4, r);  // bits 8-9 fall outside the byte
  EXPECT_EQ(r, 0x83);
}

}  // namespace
}  // namespace enumeration_files
