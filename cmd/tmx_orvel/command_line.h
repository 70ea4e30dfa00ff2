// The command line of tmx_orvel.
//
// Options take one or two dashes and their value either as the next argument
// or after "=": -config x, -config=x, --config x, --config=x. A positional
// argument, an unknown option or a missing value is an error. Help and
// version win over everything else and are read before the environment or
// any file is looked at.
#pragma once

#include <expected>
#include <span>
#include <string>

namespace tmx_orvel {

inline constexpr const char* kDefaultConfigPath = "/etc/tavi/tmx_orvel.yml";

struct CommandLine {
  enum class Action { kRun, kCheckConfig, kHelp, kVersion };
  Action action = Action::kRun;
  std::string config_path = kDefaultConfigPath;
  // -environment-file: with -check-config only.
  std::string environment_file;
};

// Parses the arguments after the program name; the problem text on error.
std::expected<CommandLine, std::string> ParseCommandLine(std::span<const std::string> args);

// One line per option.
std::string UsageText();

// The version, the build date and the versions of the main libraries.
std::string VersionText();

}  // namespace tmx_orvel
