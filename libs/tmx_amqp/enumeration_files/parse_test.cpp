/*
 * Pins down what Parse accepts, what it refuses and with which message, and the order of checks in
 * Validate. Most tests feed small YAML documents through the text overload and compare the decoded
 * record or part of the error; two cover the stream overload, one of them with a buffer that
 * throws. Tables hold the variants, with the YAML or case name printed on failure. The Validate
 * table fills records by hand, so it does not depend on the decoder.
 */
#include "libs/tmx_amqp/enumeration_files/parse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <streambuf>

namespace enumeration_files {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One document that uses every key the decoder declares for the root, header, field and enum value
// records, including nested fields and metadata on a field.
constexpr std::string_view kTrainStatus = R"(version: 1.0.0
header:
  identifier: train-status
  rollingstock: ORVEL
  version: "7"
metadata:
  specification_version: "2.4"
fields:
  - name: speed
    type: double
    description: km/h
  - name: cabActive
    type: boolean
  - name: doorState
    type: enum
    enum:
      - {name: closed, value: 0}
      - {name: open, value: 1}
  - name: lights
    type: booleans
    fields:
      - {name: headLight, type: boolean}
      - {name: tailLight, type: boolean}
    metadata:
      unit: none
)";

TEST(EnumerationParseTest, WorkedExampleDecodesFieldByField) {
  auto parsed = Parse(kTrainStatus);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const EnumerationV1& e = *parsed;
  EXPECT_EQ(e.Version, "1.0.0");
  EXPECT_EQ(e.Header, (Header{"train-status", "ORVEL", "7"}));
  EXPECT_EQ(e.SpecificationVersion(), "2.4");
  ASSERT_EQ(e.Fields.size(), 4u);
  EXPECT_EQ(e.Fields[0].Name, "speed");
  EXPECT_EQ(e.Fields[0].Type, "double");
  EXPECT_EQ(e.Fields[0].Description, "km/h");
  EXPECT_EQ(e.Fields[2].Enum, (std::vector<EnumValue>{{"closed", 0}, {"open", 1}}));
  ASSERT_EQ(e.Fields[3].Fields.size(), 2u);
  EXPECT_EQ(e.Fields[3].Fields[1].Name, "tailLight");
  EXPECT_EQ(e.Fields[3].Fields[1].Type, "boolean");
  // "none" is not one of the YAML null words, so it must arrive as text.
  EXPECT_EQ(e.Fields[3].Metadata.at("unit"), base::Value("none"));
  EXPECT_TRUE(Validate(e));
}

TEST(EnumerationParseTest, ReadsFromAStream) {
  std::istringstream in{std::string(kTrainStatus)};
  auto parsed = Parse(in);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Fields.size(), 4u);
}

// A stream whose reads fail.
struct FailingBuf : std::streambuf {
  // Parse reads through stream buffer iterators, so this exception reaches its handler directly
  // and has to come back as an error value.
  int_type underflow() override { throw std::ios_base::failure("device gone"); }
};

TEST(EnumerationParseTest, ReadErrorIsReturned) {
  FailingBuf buf;
  std::istream in(&buf);
  auto parsed = Parse(in);
  ASSERT_FALSE(parsed);
  // Only the prefix is compared, because the text of std::ios_base::failure differs between
  // standard libraries.
  EXPECT_THAT(parsed.error().Text(), StartsWith("read error"));
}

// The argument is pasted below "metadata:" as a block, so each of its lines must be indented. The
// remaining parts are valid, so a failure can only come from the metadata.
std::string withMetadata(std::string_view metadata) {
  return "version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\nmetadata:\n" +
         std::string(metadata) + "\nfields: []\n";
}

TEST(EnumerationParseTest, MetadataKeepsYamlTypes) {
  struct Case {
    std::string yaml;
    base::Value want;
  };
  // The pairs show which spelling decides the type: 1.2 is a double, "1.2" in either kind of
  // quotes is text, and 1.0.0 is text because it is no number. 0x1F is 16 + 15 = 31.
  // 18446744073709551615 is the highest 64-bit value, beyond int64_t, and so must come back
  // unsigned.
  const std::vector<Case> cases = {
      {"  v: 1.2", 1.2},
      {"  v: \"1.2\"", "1.2"},
      {"  v: '1.2'", "1.2"},
      {"  v: 1.0.0", "1.0.0"},
      {"  v: 7", int64_t{7}},
      {"  v: -3", int64_t{-3}},
      {"  v: 0x1F", int64_t{31}},
      {"  v: 18446744073709551615", uint64_t{18446744073709551615u}},
      {"  v: 1e3", 1000.0},
      {"  v: true", true},
      {"  v: False", false},
      {"  v: yes", "yes"},
      {"  v: ~", base::Value()},
      {"  v:", base::Value()},
      {"  v: !!str 5", "5"},
      {"  v: [1, a]", base::List{int64_t{1}, "a"}},
      {"  v: {k: 2}", base::Map{{"k", int64_t{2}}}},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(withMetadata(c.yaml));
    ASSERT_TRUE(parsed) << c.yaml << ": " << parsed.error().Text();
    const base::Value& got = parsed->Metadata.at("v");
    EXPECT_EQ(got, c.want) << c.yaml << " gave " << got.ToString() << " (" << got.TypeName() << ")";
  }
  // Infinity is written as a word and not as digits, so it takes a different route through the
  // float resolver from the numbers in the table.
  auto inf = Parse(withMetadata("  v: -.inf"));
  ASSERT_TRUE(inf);
  EXPECT_TRUE(std::isinf(inf->Metadata.at("v").as<double>()));
}

TEST(EnumerationParseTest, SpecificationVersionIsTextOnly) {
  EXPECT_EQ(Parse(withMetadata("  specification_version: \"1.2\""))->SpecificationVersion(), "1.2");
  EXPECT_EQ(Parse(withMetadata("  specification_version: 1.2"))->SpecificationVersion(),
            std::nullopt)
      << "an unquoted number is a number and never matches a version text";
  EXPECT_EQ(Parse(withMetadata("  other: x"))->SpecificationVersion(), std::nullopt);
  // The raw value stays available even where the text accessor gives nothing: the unquoted 1.2 is
  // still found as a double, and only a missing key gives an empty value.
  EXPECT_EQ(Parse(withMetadata("  specification_version: 1.2"))->SpecificationVersionValue(),
            base::Value(1.2));
  EXPECT_TRUE(Parse(withMetadata("  other: x"))->SpecificationVersionValue().empty());
}

TEST(EnumerationParseTest, ScalarsInTextFieldsKeepTheirWrittenText) {
  // Each value here would change if it were decoded by type first: 1.10 would lose its last zero,
  // 0x10 would become 16 and true a boolean.
  auto parsed = Parse(
      "version: 1.0\nheader: {identifier: 12, rollingstock: true, version: 1.10}\nfields:\n"
      "  - {name: 0x10, type: double}\n");
  ASSERT_TRUE(parsed) << parsed.error().Text();
  EXPECT_EQ(parsed->Version, "1.0");
  EXPECT_EQ(parsed->Header, (Header{"12", "true", "1.10"}));
  EXPECT_EQ(parsed->Fields[0].Name, "0x10");
  // The version 1.0 is no decoding error. It passes Parse as text and is turned down only by
  // Validate.
  auto valid = Validate(*parsed);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().Text(), "validation failure, only version 1.0.0 is supported");
}

TEST(EnumerationParseTest, EmptyFieldListIsValid) {
  // An empty list, a key with a null value and a missing key must all give the same empty vector.
  for (std::string_view fields : {"fields: []", "fields:", ""}) {
    auto parsed = Parse("version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\n" +
                        std::string(fields) + "\n");
    ASSERT_TRUE(parsed) << fields << ": " << parsed.error().Text();
    EXPECT_TRUE(parsed->Fields.empty());
    EXPECT_TRUE(Validate(*parsed));
  }
}

TEST(EnumerationParseTest, StrictDecodingRejectsTheDocument) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string reason;  // part of the reader's own message
  };
  // A valid beginning that the field and metadata cases extend, so that the fault under test is
  // the only one. Cases about the header or the root write their own.
  const std::string head = "version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\n";
  // The integer cases fail for different reasons. The quoted "1" is text by its tag, 1.5 is not a
  // whole number, and 9223372036854775808 is one above the int64_t maximum, so it resolves to an
  // unsigned value that an enum cannot hold.
  const std::vector<Case> cases = {
      {"unknown root key", head + "fields: []\nextra: 1\n", "field extra not found"},
      {"unknown header key", "version: 1.0.0\nheader: {identifier: a, train: b}\n",
       "field train not found"},
      {"misspelt field key", head + "fields:\n  - {name: a, type: double, descripton: x}\n",
       "field descripton not found in type Field"},
      {"unknown enum value key", head + "fields:\n  - {name: a, type: enum, enum: [{nam: x}]}\n",
       "field nam not found"},
      {"duplicate root key", head + "version: 1.0.0\n", "mapping key \"version\" already defined"},
      {"duplicate field key", head + "fields:\n  - {name: a, name: b, type: double}\n",
       "already defined"},
      {"duplicate metadata key", head + "metadata: {k: 1, k: 2}\n", "already defined"},
      {"duplicate nested metadata key", head + "metadata: {k: {a: 1, a: 2}}\n", "already defined"},
      {"text where a list is expected", head + "fields: speed\n", "cannot decode scalar"},
      {"list where text is expected", head + "fields:\n  - {name: [a], type: double}\n",
       "cannot decode sequence into text"},
      {"mapping where a header is expected", "version: 1.0.0\nheader: [a]\n",
       "cannot decode sequence into Header"},
      {"enum value as a word", head + "fields:\n  - {type: enum, enum: [{name: x, value: open}]}\n",
       "into int64"},
      {"enum value as a fraction",
       head + "fields:\n  - {type: enum, enum: [{name: x, value: 1.5}]}\n", "into int64"},
      {"enum value quoted", head + "fields:\n  - {type: enum, enum: [{name: x, value: \"1\"}]}\n",
       "into int64"},
      {"enum value too large",
       head + "fields:\n  - {type: enum, enum: [{name: x, value: 9223372036854775808}]}\n",
       "into int64"},
      {"root is a list", "- a\n- b\n", "cannot decode sequence into EnumerationV1"},
      {"root is text", "hello\n", "cannot decode scalar"},
      {"empty document", "", "empty document"},
      {"only a comment", "# nothing\n", "empty document"},
      {"broken syntax", "version: [1.0.0\n", ""},
      {"non-text metadata key", head + "metadata: {[a]: 1}\n", "sequence key in metadata"},
  };
  for (const Case& c : cases) {
    auto parsed = Parse(c.yaml);
    ASSERT_FALSE(parsed) << c.name;
    // The prefix must be the same whether yaml-cpp rejects the syntax, the decoder rejects the
    // shape or the document is empty.
    EXPECT_THAT(parsed.error().Text(), StartsWith("unmarshalling error: ")) << c.name;
    EXPECT_THAT(parsed.error().Text(), HasSubstr(c.reason)) << c.name;
  }
}

TEST(EnumerationParseTest, AliasesCannotLoopOrExplode) {
  const std::string head = "version: 1.0.0\nheader: {identifier: a, rollingstock: b, version: c}\n";
  // A field list that contains itself.
  auto cyclic = Parse(head + "fields: &f\n  - {name: a, type: booleans, fields: *f}\n");
  // Each turn through the alias goes deeper into the same nodes, so the depth limit is what ends
  // the walk; without it the recursion would not stop.
  ASSERT_FALSE(cyclic);
  EXPECT_THAT(cyclic.error().Text(), HasSubstr("nested too deeply"));
  // Ten levels of tenfold aliases: 10^10 nodes if expanded.
  std::string bomb = head + "metadata:\n  l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level is a list of ten aliases to the level before, one written first and nine appended
  // by the inner loop. l0 holds 10 scalars, l1 stands for 100, and l9 for 10^10.
  for (int i = 1; i < 10; ++i) {
    std::string prev = "*l" + std::to_string(i - 1);
    bomb += "  l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    for (int k = 0; k < 9; ++k) bomb += ", " + prev;
    bomb += "]\n";
  }
  // yaml-cpp keeps aliases as shared nodes, so loading the text is cheap and the growth happens
  // only when the decoder walks it. The nesting is shallow here, so the node count has to stop the
  // walk, not the depth.
  auto exploded = Parse(bomb);
  ASSERT_FALSE(exploded);
  EXPECT_THAT(exploded.error().Text(), HasSubstr("document too large"));
}

TEST(EnumerationValidateTest, FirstFailingCheckWins) {
  struct Case {
    std::string version, identifier, rollingstock, headerVersion, want;
  };
  // The first row has every part wrong and must report the version. The rows from "1.0.0" on fill
  // in one more part each time, so the reported failure moves along the order of checks. The row
  // with a trailing space shows that the version is not trimmed.
  const std::vector<Case> cases = {
      {"1.0", "", "", "", "validation failure, only version 1.0.0 is supported"},
      {"", "a", "b", "c", "validation failure, only version 1.0.0 is supported"},
      {"1.0.0 ", "a", "b", "c", "validation failure, only version 1.0.0 is supported"},
      {"1.0.0", "", "", "", "validation failure, identifier missing"},
      {"1.0.0", "a", "", "", "validation failure, rollingstock missing"},
      {"1.0.0", "a", "b", "", "validation failure, version metadata missing"},
      {"1.0.0", "a", "b", "c", ""},
  };
  for (const Case& c : cases) {
    EnumerationV1 e;
    e.Version = c.version;
    e.Header = {c.identifier, c.rollingstock, c.headerVersion};
    // No such field type is used elsewhere in these tests; the last row must still validate, which
    // shows that Validate leaves fields alone.
    e.Fields.emplace_back().Type = "not looked at";
    auto status = Validate(e);
    if (c.want.empty()) {
      EXPECT_TRUE(status) << status.error().Text();
    } else {
      ASSERT_FALSE(status) << c.want;
      EXPECT_EQ(status.error().Text(), c.want);
    }
  }
}

}  // namespace
}  // namespace enumeration_files
