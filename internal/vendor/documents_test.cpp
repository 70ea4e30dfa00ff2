/*
 * Checks how counter texts turn into typed values and how an event is looked up by its id, using
 * small inputs built in the tests themselves.
 */
#include "internal/vendor/documents.h"

#include <limits>

#include <gtest/gtest.h>

namespace vendor {
namespace {

struct ValueCase {
  std::string text;
  base::Value want;
};

TEST(OperatingDataValue, TypesTheValText) {
  // "0x1.8p1" is 1.5 times 2, so 3.0; "0x1.8" lacks the exponent that a hexadecimal float must
  // have here and stays text.
  const ValueCase cases[] = {
      {"42", uint64_t{42}},
      {"0", uint64_t{0}},
      {"007", uint64_t{7}},
      {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", "18446744073709551616"},  // one past the largest: text
      {"-5", "-5"},
      {"+5", "+5"},
      {"", ""},
      {" 42", " 42"},
      {"1e5", "1e5"},  // no ".": only integers are tried
      {"3.50", 3.5},
      {"-1.25", -1.25},
      {"+1.5", 1.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"1.5e3", 1500.0},
      {"2.5E-1", 0.25},
      {"0x1.8p1", 3.0},
      {"1.2.3", "1.2.3"},
      {"1.0e400", "1.0e400"},  // overflow: text
      {"1.5 ", "1.5 "},
      {"abc.def", "abc.def"},
      {".", "."},
      {"0x1.8", "0x1.8"},
  };
  for (const auto& c : cases) {
    base::Value got = OperatingDataValue(c.text);
    // The kind is printed too, since the integer 42 and the text "42" could read alike.
    EXPECT_EQ(got, c.want) << "val \"" << c.text << "\" gave " << got.TypeName() << " "
                           << got.ToString();
  }
}

TEST(StatusInfo, FindStatusByIdReturnsFirstExactMatch) {
  StatusInfo info;
  // Id "7" occurs twice with different Lv, so Lv shows which entry was returned.
  for (auto [id, lv] : {std::pair{"7", "first"}, {"8", ""}, {"7", "second"}}) {
    Status s;
    s.Id = id;
    s.Lv = lv;
    info.Status.push_back(s);
  }
  auto found = info.FindStatusById("7");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Lv, "first");
  // Ids compare as text, so "07" does not match "7".
  EXPECT_FALSE(info.FindStatusById("07").has_value());
  EXPECT_FALSE(info.FindStatusById("").has_value());
  EXPECT_FALSE(StatusInfo{}.FindStatusById("7").has_value());
}

}  // namespace
}  // namespace vendor
