#include "libs/base/testing/time_scale.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace base::testing {
namespace {

TEST(TimeScaleTest, IsAtLeastOneAndAtLeastTheSanitizerFactor) {
  ::unsetenv("TMX_TEST_TIME_SCALE");  // NOLINT(concurrency-mt-unsafe): one thread
  EXPECT_GE(TimeScale(), 1.0);
  EXPECT_GE(TimeScale(), kSanitizerTimeScale);
}

TEST(TimeScaleTest, TheEnvironmentRaisesItButNeverLowersIt) {
  ::setenv("TMX_TEST_TIME_SCALE", "1000", 1);  // NOLINT(concurrency-mt-unsafe): one thread
  EXPECT_GE(TimeScale(), 1000.0);
  ::setenv("TMX_TEST_TIME_SCALE", "0.01", 1);  // NOLINT(concurrency-mt-unsafe): one thread
  EXPECT_GE(TimeScale(), 1.0);
  ::unsetenv("TMX_TEST_TIME_SCALE");  // NOLINT(concurrency-mt-unsafe): one thread
}

}  // namespace
}  // namespace base::testing
