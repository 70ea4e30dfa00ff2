// Config: the "chainmonitoring" section of a service configuration.
//
// Service is the monitoring check name written on every spool line; it must
// follow the name rule of util.h. An empty or rule-breaking SpoolFileName
// means the service name in lower case; an empty SpoolDirectory means the
// agent's default spool directory, and one that does not exist is created when
// the spooler starts; a FlushInterval of 0 (or less) means 5 seconds. AggregationInterval is only
// reported in the start-up log.
//
// The spool files are written with FileMode (octal text, default "0640":
// the owner writes, the group reads) whatever the umask, and belong to
// FileGroup when it is set (the service's user must be a member), else to
// the spool directory's group when that directory has the setgid bit (as a
// file made in it would), else to the service's own group. So a monitoring
// agent reads them once its user joins that group. A plain value type.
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
  std::string FileMode = "0640";
  std::string FileGroup;

  // "empty or invalid service name '<service>'" when Service is empty or
  // breaks the name rule; "invalid file_mode '<mode>' ..." when FileMode is
  // not three or four octal digits up to 0777 that let the owner write.
  base::Status Validate() const;

  // FileMode as a number (0640 when it does not parse).
  unsigned Mode() const;
};

}  // namespace chainmonitoring
