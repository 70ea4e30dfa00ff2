#include "libs/chainmonitoring/util.h"

#include <regex>

namespace chainmonitoring {
namespace {

// One invalid character. A run of them is a sequence of adjacent matches;
// matching single characters keeps std::regex from recursing once per
// character of a long run, which overflows the stack on long inputs.
const std::regex& invalidCharacter() {
  static const std::regex re("\\s|[^a-zA-Z0-9_\\-\\.]");
  return re;
}

}  // namespace

bool IsValidName(std::string_view name) {
  return !std::regex_search(name.begin(), name.end(), invalidCharacter());
}

std::string ReplaceInvalidCharacters(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;                       // text before this is handled
  size_t runEnd = std::string_view::npos;  // end of the current run of matches
  using Iterator = std::regex_iterator<std::string_view::const_iterator>;
  for (Iterator it(text.begin(), text.end(), invalidCharacter()), end; it != end; ++it) {
    auto at = static_cast<size_t>(it->position());
    if (at != runEnd) {  // a new run: keep the valid text before it, then one replacement
      out.append(text.substr(copied, at - copied));
      out.append(replacement);
    }
    copied = runEnd = at + static_cast<size_t>(it->length());
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace chainmonitoring
