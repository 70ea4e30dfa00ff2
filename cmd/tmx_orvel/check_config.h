// -check-config: loads and checks everything the service reads at start-up,
// prints what it found and returns the exit status.
//
// The configuration with every layer, its validation and its unknown keys;
// the enumeration files; the stored specifications. Every problem is
// collected, not just the first. Nothing is bound, connected, created or
// written, and the train identity is not needed.
#pragma once

#include <iosfwd>
#include <string>

namespace tmx_orvel {

// Writes the findings to `out` and the problems to `err`; 0 when there are
// none, 1 otherwise.
int CheckConfig(const std::string& config_path, std::ostream& out, std::ostream& err);

}  // namespace tmx_orvel
