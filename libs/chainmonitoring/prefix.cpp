/*
 * Builds metric names by appending each part, preceded by an underscore, to the prefix's text.
 */
#include "libs/chainmonitoring/prefix.h"

#include <array>

namespace chainmonitoring {

std::string_view String(Prefix prefix) {
  static constexpr std::array<std::string_view, 4> texts = {"FromRS", "ToRS", "FromTAVI", "ToTAVI"};
  auto i = static_cast<size_t>(prefix);
  // A value past the table yields an empty text, not an out-of-range read.
  return i < texts.size() ? texts[i] : std::string_view{};
}

std::string GetName(Prefix prefix, std::initializer_list<std::string_view> names) {
  std::string name(String(prefix));
  for (std::string_view n : names) {
    name += '_';
    name += n;
  }
  return name;
}

}  // namespace chainmonitoring
