/*
 * Turns the argument list into a CommandLine in one pass from left to right, and builds the help
 * and version texts. Each argument is checked for its dashes, split into a name and an optional
 * value, then matched against the known options. A problem ends the pass with its text as the
 * error, while help and version end it at once with a result of their own. The one rule that spans
 * two options is checked after the pass, so their order does not matter.
 */
#include "cmd/tmx_orvel/command_line.h"

#include <openssl/crypto.h>
#include <proton/version.h>

#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <boost/version.hpp>

#include "cmd/tmx_orvel/build_info.h"

namespace tmx_orvel {
namespace {

// Accepts just these spellings; something like "yes" gives nullopt, which the caller reports as an
// invalid value.
std::optional<bool> ParseFlagBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False")
    return false;
  return std::nullopt;
}

}  // namespace

std::expected<CommandLine, std::string> ParseCommandLine(std::span<const std::string> args) {
  CommandLine cl;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A bare "--" ends the options. As positional arguments are refused, it is valid only as the
    // last argument.
    if (arg == "--") {
      if (i + 1 < args.size())
        return std::unexpected(fmt::format("unexpected argument: {}", args[i + 1]));
      break;
    }
    if (arg.size() < 2 || arg[0] != '-')
      return std::unexpected(fmt::format("unexpected argument: {}", arg));
    // Strips one or two dashes. A third dash stays in the name and is refused below, as is "-=x",
    // which has no name.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return std::unexpected(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // Only the first "=" splits, so -config=a=b gives the path "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help" || name == "version") {
      // A fresh object drops options already read, and later arguments are not looked at. A bad
      // argument further left has already returned its error.
      CommandLine only;
      only.action = name == "version" ? CommandLine::Action::kVersion : CommandLine::Action::kHelp;
      return only;
    }
    if (name == "check-config") {
      auto on = value ? ParseFlagBool(*value) : std::optional<bool>(true);
      if (!on)
        return std::unexpected(fmt::format("invalid boolean value \"{}\" for -{}", *value, name));
      // The last occurrence wins: -check-config=false after -check-config goes back to a normal
      // run.
      cl.action = *on ? CommandLine::Action::kCheckConfig : CommandLine::Action::kRun;
      continue;
    }
    if (name != "config" && name != "environment-file")
      return std::unexpected(fmt::format("flag provided but not defined: -{}", name));
    if (!value) {
      if (i + 1 >= args.size())
        return std::unexpected(fmt::format("flag needs an argument: -{}", name));
      // The next argument is taken as it stands, even with a leading dash, and the index moves on
      // so that it is not parsed as an option.
      value = args[++i];
    }
    (name == "config" ? cl.config_path : cl.environment_file) = std::string(*value);
  }
  if (!cl.environment_file.empty() && cl.action != CommandLine::Action::kCheckConfig)
    return std::unexpected(std::string("-environment-file goes with -check-config only"));
  return cl;
}

std::string UsageText() {
  return fmt::format(
      "Usage of tmx_orvel:\n"
      "  -config path     the configuration file (default \"{}\")\n"
      "  -check-config    check the train identity, the configuration, the directories,\n"
      "                   the enumeration files and the stored specifications, print what\n"
      "                   was found and exit: 0 when all is well, 1 with every problem found\n"
      "  -environment-file path\n"
      "                   with -check-config: set the variables of this file first, read as\n"
      "                   systemd reads EnvironmentFile= (the unit's: /etc/default/tmx-orvel)\n"
      "  -version         print the version, the build date and the library versions\n"
      "  -h, -help        print this text\n"
      "Options take one or two dashes; a value follows as the next argument or after \"=\".\n",
      kDefaultConfigPath);
}

// BOOST_VERSION packs three numbers into one: 108300 splits into 1, 83 and 0.
std::string VersionText() {
  return fmt::format(
      "tmx_orvel {}\n"
      "built {}\n"
      "Qpid Proton {}.{}.{}\n"
      "{}\n"
      "Boost {}.{}.{}\n",
      kVersion, kBuildDate, PN_VERSION_MAJOR, PN_VERSION_MINOR, PN_VERSION_POINT,
      OpenSSL_version(OPENSSL_VERSION), BOOST_VERSION / 100000, BOOST_VERSION / 100 % 1000,
      BOOST_VERSION % 100);
}

}  // namespace tmx_orvel
