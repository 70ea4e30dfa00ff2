// The name rule of chain-monitoring titles, subtitles and service names.
//
// A name is invalid when it holds any white space or any character other than
// ASCII letters, digits, "_", "-" and "." (the expression
// "(\s|[^a-zA-Z0-9_\-\.])+"). Bytes of multi-byte UTF-8 characters are
// invalid characters. Pure functions, thread-safe, for inputs of any length.
#pragma once

#include <string>
#include <string_view>

namespace chainmonitoring {

// True when `name` holds no invalid character; the empty name is valid.
bool IsValidName(std::string_view name);

// `text` with every maximal run of invalid characters replaced by
// `replacement`.
std::string ReplaceInvalidCharacters(std::string_view text, std::string_view replacement);

}  // namespace chainmonitoring
