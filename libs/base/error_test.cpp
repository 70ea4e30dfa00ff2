/*
 * Checks how errors compose their texts and that a fixed error can still be found by identity
 * through wraps, formatted errors and joins, and inside a failed Result.
 */
#include "libs/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

const Error kErrFixed = Error::New("fixed failure");
const Error kErrOther = Error::New("fixed failure");  // same text, other identity

TEST(Error, WrapKeepsCauseAndPrintsContextColonCause) {
  Error wrapped = Wrap("loading", Wrap("reading", kErrFixed));
  EXPECT_EQ(wrapped.Text(), "loading: reading: fixed failure");
  EXPECT_TRUE(wrapped.Is(kErrFixed));
  EXPECT_FALSE(wrapped.Is(kErrOther)) << "identity, not text, decides";
}

TEST(Error, ErrorfPlacesCauseWhereTheFormatSays) {
  // Errorf does not add the cause's text by itself, so it is passed as an argument as well.
  Error e = Errorf(kErrFixed, "{}: {}", kErrFixed.Text(), "[a.yaml c.yaml]");
  EXPECT_EQ(e.Text(), "fixed failure: [a.yaml c.yaml]");
  EXPECT_TRUE(e.Is(kErrFixed));
}

TEST(Error, JoinHasOneLinePerErrorAndKeepsEveryCause) {
  Error joined = Join({Error::New("first"), Wrap("second", kErrFixed), Error::New("third")});
  EXPECT_EQ(joined.Text(), "first\nsecond: fixed failure\nthird");
  EXPECT_TRUE(joined.Is(kErrFixed));
  EXPECT_EQ(joined.Causes().size(), 3u);
  // A join nested in a wrap is still searched.
  EXPECT_TRUE(Wrap("outer", joined).Is(kErrFixed));
  // Joining one error returns that error itself, so there is no cause list to search here.
  EXPECT_FALSE(Join({Error::New("x")}).Is(kErrFixed));
}

TEST(Error, ResultCarriesValueOrError) {
  auto parse = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Wrap("parse", kErrFixed));
    return 7;
  };
  EXPECT_EQ(parse(true).value(), 7);
  auto bad = parse(false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kErrFixed));
  // Goes through the fmt formatter for Error, which prints the same text as Text().
  EXPECT_EQ(fmt::format("{}", bad.error()), "parse: fixed failure");
}

}  // namespace
}  // namespace base
