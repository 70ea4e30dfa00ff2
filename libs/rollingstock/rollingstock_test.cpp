#include "libs/rollingstock/rollingstock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace rollingstock {
namespace {

TEST(RollingStock, TypeIsUpperCasedNumberIsUnchanged) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  setenv("TAVI_RSU_TYPE", "orvel", 1);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  setenv("TAVI_RSU_NR", " 0815a ", 1);
  EXPECT_EQ(GetRollingStockRSUType().value(), "ORVEL");
  EXPECT_EQ(GetRollingStockNumber().value(), " 0815a ");
}

TEST(RollingStock, MissingIsNotFoundAndLookedUpAgainFoundIsCached) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  unsetenv("RS_TEST_VAR");
  EXPECT_FALSE(lookupEnv("RS_TEST_VAR").has_value());
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  setenv("RS_TEST_VAR", "", 1);
  EXPECT_EQ(lookupEnv("RS_TEST_VAR"), "") << "set but empty counts as found";
  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  setenv("RS_TEST_VAR", "changed", 1);
  EXPECT_EQ(lookupEnv("RS_TEST_VAR"), "") << "a cached value ignores later changes";

  // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
  unsetenv("TAVI_RSU_MISSING");
  auto missing = lookupEnv("TAVI_RSU_MISSING");
  EXPECT_FALSE(missing);
}

TEST(RollingStock, NotFoundNamesTheMissingVariable) {
  // The cache is per process: run in a freshly started child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* variable;
    const char* value;  // null: unset
    base::Result<std::string> (*get)();
    std::string want;
  } cases[] = {
      {"TAVI_RSU_TYPE", nullptr, GetRollingStockRSUType,
       "environment variable not found: TAVI_RSU_TYPE"},
      {"TAVI_RSU_NR", nullptr, GetRollingStockNumber, "environment variable not found: TAVI_RSU_NR"},
      {"TAVI_RSU_TYPE", "", GetRollingStockRSUType,
       "environment variable not found: TAVI_RSU_TYPE (set but empty)"},
      {"TAVI_RSU_NR", "", GetRollingStockNumber,
       "environment variable not found: TAVI_RSU_NR (set but empty)"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
          if (c.value) setenv(c.variable, c.value, 1);
          // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
          else unsetenv(c.variable);
          auto r = c.get();
          std::exit(!r && r.error().Is(ErrNotFound) &&  // NOLINT(concurrency-mt-unsafe): the death
                                                        // test child runs one thread
                            r.error().Text() == c.want
                        ? 0
                        : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << c.variable << " " << (c.value ? "empty" : "unset");
  }
}

}  // namespace
}  // namespace rollingstock
