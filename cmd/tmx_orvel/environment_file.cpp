/*
 * Reads NAME=value text into an ordered list of pairs and sets that list in the process
 * environment. Parsing and applying are separate steps, so a file with a bad line yields an error
 * and no entries, before any variable is changed.
 */
#include "cmd/tmx_orvel/environment_file.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

namespace tmx_orvel {
namespace {

// The "\r" lets files with Windows line ends parse without it sticking to the value.
constexpr std::string_view kSpaces = " \t\r";

std::string_view Trim(std::string_view s) {
  const size_t first = s.find_first_not_of(kSpaces);
  // Without this return, a blank line would reach substr with npos and throw.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpaces) - first + 1);
}

bool ValidName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Unquote(std::string_view value) {
  if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
    return std::string(value.substr(1, value.size() - 2));
  }
  // An unmatched quote, or a lone one, is kept as part of the value.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  value = value.substr(1, value.size() - 2);
  for (size_t i = 0; i < value.size(); ++i) {
    // Before any other character the backslash stays, so \n remains two characters. Skipping it
    // and copying the next one at once means \\$ gives \$, as the second backslash does not escape
    // the dollar.
    if (value[i] == '\\' && i + 1 < value.size() &&
        std::string_view("\"\\$`").find(value[i + 1]) != std::string_view::npos) {
      ++i;
    }
    out.push_back(value[i]);
  }
  return out;
}

}  // namespace

base::Result<EnvironmentEntries> ParseEnvironmentFile(const std::string& text) {
  EnvironmentEntries entries;
  std::istringstream lines(text);
  int number = 0;
  for (std::string raw; std::getline(lines, raw);) {
    // Counts skipped lines too, so the number in an error matches the file.
    ++number;
    const std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    const size_t eq = line.find('=');
    const std::string_view name = eq == std::string_view::npos ? line : Trim(line.substr(0, eq));
    if (eq == std::string_view::npos || !ValidName(name)) {
      return base::Fail(fmt::format("line {} is not NAME=value: {}", number, line));
    }
    // Trimming comes before unquoting, so spaces inside quotes survive. A repeated name is kept
    // twice, and the later value wins when applied in order.
    entries.emplace_back(std::string(name), Unquote(Trim(line.substr(eq + 1))));
  }
  return entries;
}

base::Result<EnvironmentEntries> ReadEnvironmentFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Fail(fmt::format("cannot read environment file {}", path));
  std::ostringstream text;
  text << in.rdbuf();
  auto entries = ParseEnvironmentFile(text.str());
  if (!entries) {
    return base::Fail(fmt::format("environment file {}: {}", path, entries.error().Text()));
  }
  return entries;
}

void ApplyEnvironment(const EnvironmentEntries& entries) {
  for (const auto& [name, value] : entries) {
    ::setenv(name.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): before any thread
  }
}

}  // namespace tmx_orvel
