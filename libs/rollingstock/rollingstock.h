// The train's identity from the environment: its rolling-stock type
// (TAVI_RSU_TYPE, upper-cased) and number (TAVI_RSU_NR, unchanged).
//
// Found values are cached for the life of the process; a missing variable is
// looked up again on every call. All lookups are serialised on one mutex.
#pragma once

#include <optional>
#include <string>

#include "libs/base/error.h"

namespace rollingstock {

// "environment variable not found"; the errors of the getters wrap it as
// "environment variable not found: <NAME>", or "... <NAME> (set but empty)"
// for an identity variable that is empty: an empty type or number counts as
// missing.
extern const base::Error ErrNotFound;

base::Result<std::string> GetRollingStockRSUType();
base::Result<std::string> GetRollingStockNumber();

// The cached value of `name`, reading the environment when not cached. A
// variable that is set but empty counts as found.
std::optional<std::string> lookupEnv(const std::string& name);

}  // namespace rollingstock
