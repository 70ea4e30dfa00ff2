// Durations in the configuration syntax: a sequence of decimal numbers with
// units ("15m", "1h30m", "1.5h", "500ms", "-2s"); units ns, us, µs, ms, s, m,
// h; a bare "0" is allowed. Printed as "1h30m0s", "5s", "1m0s", "500ms".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

Result<Duration> ParseDuration(std::string_view text);
std::string FormatDuration(Duration d);

}  // namespace base
