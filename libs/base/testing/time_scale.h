// TimeScale: the factor by which a real-time bound measured on a quiet plain
// build is stretched here, for the few tests that time another process or a
// whole service against the real clock (unit tests use TestClock instead).
// It is at least 1: the 1-minute load average per online processor when that
// is above 1 (a machine shared with builds runs everything that much
// slower), times kSanitizerTimeScale under a sanitizer. TMX_TEST_TIME_SCALE
// in the environment raises it further on machines known to be slow.
//
//   EXPECT_LE(took, 300ms * base::testing::TimeScale());
//
// Thread-safe; reads /proc/loadavg on every call, so a bound follows the
// load at the time it is checked.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "libs/base/testing/sanitizers.h"

namespace base::testing {

inline double TimeScale() {
  double load = 0;
  std::ifstream("/proc/loadavg") >> load;
  const long cpus = std::max(1L, ::sysconf(_SC_NPROCESSORS_ONLN));
  double scale = std::max(1.0, load / static_cast<double>(cpus)) * kSanitizerTimeScale;
  if (const char* given = std::getenv("TMX_TEST_TIME_SCALE")) {
    scale = std::max(scale, std::atof(given));
  }
  return scale;
}

}  // namespace base::testing
