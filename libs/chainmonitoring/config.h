// Config: the "chainmonitoring" section of a service configuration.
#pragma once

#include <string>

#include "libs/base/duration.h"

namespace chainmonitoring {

struct Config {
  std::string Service;
  std::string SpoolDirectory;
  std::string SpoolFileName;
  base::Duration FlushInterval{0};
  base::Duration AggregationInterval{0};
  bool IsDisabled = false;
};

}  // namespace chainmonitoring
