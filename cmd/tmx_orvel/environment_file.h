// An environment file as systemd reads a unit's EnvironmentFile=: one
// NAME=value a line, lines starting with "#" or ";" and blank lines skipped,
// spaces around the name and before the value dropped, a value in double or
// single quotes taken without them (in double quotes, \" \\ \$ and \` stand
// for the character), no variable expansion.
//
// -check-config reads the unit's file with it, so that a check by hand sees
// what the unit's start would see. Not thread-safe: ApplyEnvironment changes
// the process environment and runs before any thread starts.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace tmx_orvel {

using EnvironmentEntries = std::vector<std::pair<std::string, std::string>>;

// The entries of `text` in order; an error names the first line that is
// not an assignment to a valid name.
base::Result<EnvironmentEntries> ParseEnvironmentFile(const std::string& text);

// Reads and parses the file at `path`.
base::Result<EnvironmentEntries> ReadEnvironmentFile(const std::string& path);

// Sets every entry in the process environment, replacing what was there.
void ApplyEnvironment(const EnvironmentEntries& entries);

}  // namespace tmx_orvel
