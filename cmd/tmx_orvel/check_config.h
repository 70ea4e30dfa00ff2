// -check-config: loads and checks everything the service reads at start-up,
// prints what it found and returns the exit status.
//
// The train identity (TAVI_RSU_TYPE, TAVI_RSU_NR), with the variables of an
// environment file when one is given; the configuration with every layer,
// its validation and its unknown keys; every directory the service writes
// (there, or creatable); the enumeration files; the stored specifications.
// Every problem is collected, not just the first. Nothing is bound,
// connected, created or written.
#pragma once

#include <iosfwd>
#include <string>

namespace tmx_orvel {

struct CheckConfigOptions {
  std::string config_path;
  // Read as systemd reads a unit's EnvironmentFile= and set before the
  // checks; empty: the process environment as it is.
  std::string environment_file;
};

// Writes the findings to `out` and the problems to `err`; 0 when there are
// none, 1 otherwise.
int CheckConfig(const CheckConfigOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tmx_orvel
