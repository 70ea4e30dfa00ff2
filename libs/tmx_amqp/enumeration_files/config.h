// The "enumerations" section of a service configuration: which enumeration
// files to load and what kind of message each one serves.
#pragma once

#include <string>
#include <vector>

#include "libs/base/duration.h"

namespace enumeration_files {

struct File {
  std::string Name;
  std::string TmxType;  // "measurements" or "counters"
  base::Duration Frequency{0};
};

struct Enumerations {
  std::string BaseDirectory;
  std::vector<File> Files;
};

}  // namespace enumeration_files
