/*
 * Checks the conversion of values to AMQP kinds from the outside in: first the type names, then
 * VerifyType through a table of offered values, and last the kind check and the text parser on
 * their own. Log output is treated as part of the behaviour, so several tests capture it and count
 * entries. One test ties acceptedKind to the kind check and to VerifyType, because the shortcut is
 * valid only while all three agree.
 */
#include "libs/tmx_amqp/enumeration_files/amqp_types.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "libs/logging/testing/log_capture.h"

namespace enumeration_files {
namespace {

using logging::testing::LogCapture;

// The default name "f" shows up in the expected error texts, for example in "field 'f' has an
// unknown AMQP type: Double".
Field field(std::string type, std::string name = "f") {
  Field f;
  f.Name = std::move(name);
  f.Type = std::move(type);
  return f;
}

TEST(AmqpTypesTest, PrimitiveTypeNamesAreExactAndCaseSensitive) {
  for (std::string_view name : ampq10PrimitiveTypes) {
    EXPECT_TRUE(field(std::string(name)).HasPrimitiveType()) << name;
  }
  // The near misses take different ways through the length switch: "mop" has three characters and
  // is compared with "int" and "map", "timestamps" has ten and meets only "decimal128", and
  // "booleans" has eight, a length with no candidates.
  for (std::string name :
       {"Double", "BOOLEAN", "enum", "booleans", "antivalents", "antivalent", "", "double ", "int8",
        "mop", "nul", "decimal16", "decimal256", "timestamps"}) {
    EXPECT_FALSE(field(name).HasPrimitiveType()) << name;
  }
}

// Spelled out again instead of shared with the implementation, so a changed message fails the
// tests.
const std::string kNoParser = "there currently exists no function to parse this type";

// What VerifyType must do with one offered value.
struct ConversionCase {
  std::string type;
  base::Value offered;
  // Has to have the right kind as well as the right value, so the integers in the table carry
  // explicit types.
  base::Value want;       // compared when wantError is empty
  std::string wantError;  // exact text of the failure
  std::string wantLog;    // an error-level log entry containing this, if set
};

// Includes the kind, since the text "1" and the number 1 might otherwise look alike in a failure
// message.
std::string describe(const ConversionCase& c) {
  return c.type + " <- " + c.offered.ToString() + " (" + c.offered.TypeName() + ")";
}

TEST(VerifyTypeTest, ConversionTable) {
  const base::Uuid uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}};
  const base::List list{int64_t{1}, "a"};
  // A base::Map is what "map" accepts; a base::StringMap is a separate kind, and the table expects
  // it to be refused.
  const base::Map map{{"k", int64_t{1}}};
  // These fragments leave out the type, the field and the value, so one string serves many rows.
  // The complete entries are checked in LogEntriesNameTypeFieldAndValue.
  const std::string unexpected = "was unexpected in an enumeration message. Returning";
  const std::string unsupported = "is currently unsupported, returning value";
  // Rows sit on the edges of each range: "255" fits a ubyte and "256" does not. For "float",
  // "16777217" is 2^24 + 1, halfway between the neighbouring floats 16777216 and 16777218, and the
  // tie goes to the even one, 16777216. "3.5e38" is above the largest float, about 3.4028235e38,
  // and fails, while "1e-400" is too small for a double and becomes 0.
  const std::vector<ConversionCase> cases = {
      // null: always no value.
      {"null", 3.5, {}, "", ""},
      {"null", "text", {}, "", ""},
      // boolean
      {"boolean", true, true, "", ""},
      {"boolean", "T", true, "", ""},
      {"boolean", "1", true, "", ""},
      {"boolean", "True", true, "", ""},
      {"boolean", "FALSE", false, "", ""},
      {"boolean", "f", false, "", ""},
      {"boolean", "yes", {}, "failed to parse string 'yes' as bool", ""},
      {"boolean", "tRUE", {}, "failed to parse string 'tRUE' as bool", ""},
      {"boolean", uint8_t{1}, {}, kNoParser, ""},
      // unsigned integers: exact kind or strict decimal text in range.
      {"ubyte", uint8_t{200}, uint8_t{200}, "", ""},
      {"ubyte", "255", uint8_t{255}, "", ""},
      {"ubyte", "256", {}, "failed to parse string '256' as uint8", ""},
      {"ubyte", "-1", {}, "failed to parse string '-1' as uint8", ""},
      {"ubyte", "+1", {}, "failed to parse string '+1' as uint8", ""},
      {"ubyte", uint16_t{1}, {}, kNoParser, ""},
      {"ushort", uint16_t{65535}, uint16_t{65535}, "", ""},
      {"ushort", "65535", uint16_t{65535}, "", ""},
      {"ushort", "65536", {}, "failed to parse string '65536' as uint16", ""},
      {"ushort", uint8_t{7}, {}, kNoParser, ""},
      {"uint", "4294967295", uint32_t{4294967295u}, "", ""},
      {"uint", "4294967296", {}, "failed to parse string '4294967296' as uint32", ""},
      {"uint", uint64_t{5}, {}, kNoParser, ""},
      {"ulong", "18446744073709551615", uint64_t{18446744073709551615u}, "", ""},
      {"ulong",
       "18446744073709551616",
       {},
       "failed to parse string '18446744073709551616' as uint64",
       ""},
      {"ulong", " 1", {}, "failed to parse string ' 1' as uint64", ""},
      {"ulong", "1_000", {}, "failed to parse string '1_000' as uint64", ""},
      // signed integers: optional sign.
      {"byte", int8_t{-5}, int8_t{-5}, "", ""},
      {"byte", "-128", int8_t{-128}, "", ""},
      {"byte", "128", {}, "failed to parse string '128' as int8", ""},
      {"short", "-32768", int16_t{-32768}, "", ""},
      {"short", "32768", {}, "failed to parse string '32768' as int16", ""},
      {"int", "+7", int32_t{7}, "", ""},
      {"int", "0x10", {}, "failed to parse string '0x10' as int32", ""},
      {"int", "7 ", {}, "failed to parse string '7 ' as int32", ""},
      {"int", "+-7", {}, "failed to parse string '+-7' as int32", ""},
      {"int", "", {}, "failed to parse string '' as int32", ""},
      {"int", int64_t{7}, {}, kNoParser, ""},
      {"long", "-9223372036854775808", std::numeric_limits<int64_t>::min(), "", ""},
      {"long",
       "9223372036854775808",
       {},
       "failed to parse string '9223372036854775808' as int64",
       ""},
      // floating point: exact kind, or decimal text rounded once.
      {"double", 3.5, 3.5, "", ""},
      {"double", "3.5", 3.5, "", ""},
      {"double", "-1e-3", -1e-3, "", ""},
      {"double", "+2.5E2", 250.0, "", ""},
      {"double", 3.5f, {}, kNoParser, ""},
      {"double", "1e309", {}, "failed to parse string '1e309' as float64", ""},
      {"double", "3.5.1", {}, "failed to parse string '3.5.1' as float64", ""},
      {"double", "0x1p3", {}, "failed to parse string '0x1p3' as float64", ""},
      {"double", "1e-400", 0.0, "", ""},
      {"float", 0.25f, 0.25f, "", ""},
      {"float", "0.1", 0.1f, "", ""},
      {"float", "16777217", 16777216.0f, "", ""},
      {"float", "3.4028235e38", 3.4028235e38f, "", ""},
      {"float", "3.5e38", {}, "failed to parse string '3.5e38' as float32", ""},
      {"float", "abc", {}, "failed to parse string 'abc' as float32", ""},
      {"float", 0.25, {}, kNoParser, ""},
      // decimals: anything passes unchanged, logged as unsupported.
      {"decimal64", "1.5", "1.5", "", unsupported},
      {"decimal32", int32_t{4}, int32_t{4}, "", unsupported},
      {"decimal128", {}, {}, "", unsupported},
      // kinds whose text is passed on unchanged, logged as unexpected.
      {"char", int32_t{65}, int32_t{65}, "", ""},
      {"char", "A", "A", "", unexpected},
      {"timestamp", uint64_t{1700000000000}, uint64_t{1700000000000}, "", ""},
      {"timestamp", "2024-03-07T08:15:30Z", "2024-03-07T08:15:30Z", "", unexpected},
      {"timestamp", int64_t{1}, {}, kNoParser, ""},
      {"uuid", uuid, uuid, "", ""},
      {"uuid", "0102", "0102", "", unexpected},
      {"binary", base::Bytes{1, 2}, base::Bytes{1, 2}, "", ""},
      {"binary", "AQI=", "AQI=", "", unexpected},
      {"string", "x", "x", "", ""},
      {"string", int32_t{1}, {}, kNoParser, ""},
      {"symbol", "sym", "sym", "", ""},
      {"list", list, list, "", ""},
      {"list", "[1]", "[1]", "", unexpected},
      {"array", list, list, "", ""},
      {"array", "[1]", "[1]", "", unexpected},
      {"map", map, map, "", ""},
      {"map", "{}", "{}", "", unexpected},
      {"map", base::StringMap{}, {}, kNoParser, ""},
      // names outside the table.
      {"Double", "1", {}, "field 'f' has an unknown AMQP type: Double", ""},
      {"Double", 1.0, {}, kNoParser, ""},
  };
  for (const ConversionCase& c : cases) {
    // Created anew for each row, so entries from one conversion are not counted for the next.
    LogCapture logs{{.format = "text"}};
    auto got = VerifyType(field(c.type), c.offered);
    if (c.wantError.empty()) {
      // ASSERT and not EXPECT, because the lines below dereference the result. A failure here ends
      // the whole test, so the remaining rows do not run.
      ASSERT_TRUE(got) << describe(c) << ": " << got.error().Text();
      // Checked separately from equality, because the kind decides the wire type and a right
      // number in the wrong kind would still be an error.
      EXPECT_EQ(got->kind(), c.want.kind()) << describe(c) << " gave " << got->TypeName();
      EXPECT_EQ(*got, c.want) << describe(c) << " gave " << got->ToString();
    } else {
      ASSERT_FALSE(got) << describe(c) << " gave " << got->ToString();
      // The whole text is compared, which also shows which stage failed: a "failed to parse"
      // message comes from the parser, kNoParser from a value that was not text.
      EXPECT_EQ(got.error().Text(), c.wantError) << describe(c);
    }
    if (!c.wantLog.empty()) {
      // Exactly one entry, so logging the same value twice would fail as well.
      EXPECT_EQ(logs.CountMatching("error", c.wantLog), 1u) << describe(c);
    } else {
      // Only error-level entries are ruled out; rows whose text is parsed still write a debug
      // entry.
      EXPECT_EQ(logs.CountMatching("error", ""), 0u) << describe(c);
    }
  }
}

TEST(VerifyTypeTest, LogEntriesNameTypeFieldAndValue) {
  LogCapture logs{{.format = "text"}};
  ASSERT_TRUE(VerifyType(field("decimal64", "price"), "1.5"));
  EXPECT_EQ(logs.CountMatching("error",
                               "AMQP type 'decimal64' in field 'price' is currently "
                               "unsupported, returning value 1.5 without casting"),
            1u);
  // The capture is not cleared first; the two entries differ in type and field, so the counts do
  // not mix.
  ASSERT_TRUE(VerifyType(field("timestamp", "when"), "today"));
  EXPECT_EQ(logs.CountMatching("error",
                               "AMQP type 'timestamp' in field 'when' was unexpected in an "
                               "enumeration message. Returning today without casting"),
            1u);
  // The line count at the end of the test needs a fresh start, as the two calls above have already
  // written entries.
  logs.Clear();
  ASSERT_TRUE(VerifyType(field("double", "speed"), "3.5"));
  // The pattern stops before the closing brace, so it does not depend on what else the formatted
  // field contains.
  EXPECT_EQ(logs.CountMatching("debug", "failed to assert type for field {Name:speed Type:double"),
            1u);
  ASSERT_TRUE(VerifyType(field("double", "speed"), 3.5));
  // The one line is the debug entry from the text "3.5" above; the double 3.5 passes the kind
  // check at once and adds none.
  EXPECT_EQ(logs.Lines().size(), 1u) << "a value of the right kind logs nothing";
}

TEST(AssertOrErrTest, EmptyPassesAndMismatchNamesEverything) {
  // Without a value there is no kind to compare, so the result is empty and not an error.
  EXPECT_EQ(*TEST_AssertOrErr<uint16_t>(field("ushort"), {}), base::Value());
  // 7 would fit a uint16, so the refusal is due to the kind alone.
  auto bad = TEST_AssertOrErr<uint16_t>(field("ushort", "rpm"), uint8_t{7});
  ASSERT_FALSE(bad);
  // Looks for the parts a reader of the error needs and leaves the sentence around them free to
  // change.
  EXPECT_THAT(bad.error().Text(),
              ::testing::AllOf(::testing::HasSubstr("'rpm'"), ::testing::HasSubstr("'ushort'"),
                               ::testing::HasSubstr("7"), ::testing::HasSubstr("uint16")));
}

// acceptedKind is the shortcut that list building takes instead of
// VerifyType: a value of that kind must be exactly what VerifyType returns,
// with no log entry, and every other kind must be refused by the kind check.
TEST(AcceptedKindTest, AgreesWithTheKindChecks) {
  // clang-format off
  const std::vector<base::Value> oneOfEachKind = {
      true, uint8_t{1}, uint16_t{2}, uint32_t{3}, uint64_t{4}, int8_t{-5}, int16_t{-6},
      int32_t{-7}, int64_t{-8}, 1.5f, 2.5, "9", base::Bytes{1, 2},
      base::Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
      base::List{int64_t{1}}, base::Map{{"k", int64_t{1}}}, base::StringMap{{"k", int64_t{1}}}};
  // clang-format on
  LogCapture logs{{.format = "text"}};
  for (std::string_view name : ampq10PrimitiveTypes) {
    const Field f = field(std::string(name));
    const std::optional<base::Kind> accepted = acceptedKind(name);
    if (!accepted) {
      // These names have no single accepted kind: "null" discards any value and the decimals let
      // any value through.
      EXPECT_THAT(name, ::testing::AnyOf("null", "decimal32", "decimal64", "decimal128"));
      continue;
    }
    int passing = 0;
    for (const base::Value& v : oneOfEachKind) {
      // Refused values and earlier VerifyType calls may have logged, and the check below wants no
      // lines at all for the accepted kind.
      logs.Clear();
      // Calls the kind check directly. VerifyType would go on to parse the sample "9" for the
      // integer types and so hide the refusal.
      auto got = TEST_AssertPrimitiveType(f, v);
      if (v.kind() == *accepted) {
        ++passing;
        ASSERT_TRUE(got) << name << " <- " << v.TypeName();
        EXPECT_EQ(got->kind(), v.kind()) << name;
        EXPECT_EQ(*got, v) << name;
        EXPECT_TRUE(logs.Lines().empty()) << name;
        // Repeats the value through the full path, since that is the call the shortcut replaces.
        auto verified = VerifyType(f, v);
        ASSERT_TRUE(verified) << name;
        EXPECT_EQ(*verified, v) << name;
      } else {
        // The StringMap sample is the accepted kind of no type name, so it has to be refused in
        // every round that gets this far.
        EXPECT_FALSE(got) << name << " must refuse " << v.TypeName();
      }
    }
    // Guards the samples as well: if the accepted kind were missing from the list, the loop would
    // check refusals only and passing would stay 0.
    EXPECT_EQ(passing, 1) << name << ": exactly one kind passes";
  }
  // Takes in enumeration type names and a wrongly capitalised one, for which a caller has to go
  // through VerifyType.
  for (std::string_view other : {"Double", "enum", "booleans", "antivalent", ""}) {
    EXPECT_FALSE(acceptedKind(other)) << other;
  }
}

TEST(ParseStringWithAMQPTypeTest, NaNAndInfinityWordsAreFloats) {
  // The minus sign and the mixed case are both left to from_chars, which matches these words
  // without regard to case.
  auto inf = TEST_ParseStringWithAMQPType(field("double"), "-Inf");
  ASSERT_TRUE(inf);
  // Infinity alone would not prove that the sign survived, hence the comparison with 0.
  EXPECT_TRUE(std::isinf(inf->as<double>()) && inf->as<double>() < 0);
  auto nan = TEST_ParseStringWithAMQPType(field("float"), "nan");
  ASSERT_TRUE(nan);
  // NaN is unequal to itself, so this result could not be checked by the equality comparison in
  // the conversion table.
  EXPECT_TRUE(std::isnan(nan->as<float>()));
}

}  // namespace
}  // namespace enumeration_files
