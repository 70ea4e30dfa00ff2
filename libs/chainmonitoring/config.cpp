#include "libs/chainmonitoring/config.h"

#include <fmt/format.h>

#include "libs/chainmonitoring/util.h"

namespace chainmonitoring {

base::Status Config::Validate() const {
  if (Service.empty() || !IsValidName(Service)) {
    return base::Fail(fmt::format("empty or invalid service name '{}'", Service));
  }
  return {};
}

}  // namespace chainmonitoring
