// Config: the "chainmonitoring" section of a service configuration.
//
// Service is the monitoring check name written on every spool line; it must
// follow the name rule of util.h. An empty or rule-breaking SpoolFileName
// means the service name in lower case; an empty SpoolDirectory means the
// agent's default spool directory, and one that does not exist is created when
// the spooler starts; a FlushInterval of 0 (or less) means 5 seconds. AggregationInterval is only
// reported in the start-up log. A plain value type.
#pragma once

#include <string>

#include "libs/base/duration.h"
#include "libs/base/error.h"

namespace chainmonitoring {

struct Config {
  std::string Service;
  std::string SpoolDirectory;
  std::string SpoolFileName;
  base::Duration FlushInterval{0};
  base::Duration AggregationInterval{0};
  bool IsDisabled = false;

  // "empty or invalid service name '<service>'" when Service is empty or
  // breaks the name rule.
  base::Status Validate() const;
};

}  // namespace chainmonitoring
