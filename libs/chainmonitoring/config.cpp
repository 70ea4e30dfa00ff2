/*
 * Validates the chain-monitoring settings and turns the octal file mode text into a number;
 * Validate and Mode share ParseMode, so they agree on what is valid.
 */
#include "libs/chainmonitoring/config.h"

#include <optional>

#include <fmt/format.h>

#include "libs/chainmonitoring/util.h"

namespace chainmonitoring {
namespace {

// "0640", "640": up to 0777, with the owner's write bit (the service
// rewrites the files).
std::optional<unsigned> ParseMode(const std::string& text) {
  if (text.size() < 3 || text.size() > 4) return std::nullopt;
  unsigned mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  // 0640 passes because its owner digit 6 includes the write bit 0200; 0440 lacks it and fails.
  if (mode > 0777 || (mode & 0200) == 0) return std::nullopt;
  return mode;
}

}  // namespace

base::Status Config::Validate() const {
  if (Service.empty() || !IsValidName(Service)) {
    return base::Fail(fmt::format("empty or invalid service name '{}'", Service));
  }
  if (!ParseMode(FileMode)) {
    return base::Fail(fmt::format(
        "invalid file_mode '{}': three or four octal digits up to 0777, the owner must write",
        FileMode));
  }
  return {};
}

// Falls back to 0640 without reporting, so call Validate to learn of a bad mode.
unsigned Config::Mode() const { return ParseMode(FileMode).value_or(0640); }

}  // namespace chainmonitoring
