// Line layouts of log records: the text layout, the JSON layout and the
// default text layout used before InitLogger.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "libs/logging/logging.h"

namespace logging {

struct Record {
  std::chrono::system_clock::time_point time;
  Level level;
  std::string message;
  std::string function;  // fully qualified name
  std::string file;      // path:line
  const std::vector<Field>* fields;
};

enum class Layout { kText, kJson, kDefaultText };

// Formats `record` as one line ending in a newline.
std::string FormatRecord(Layout layout, const Record& record);

// The qualified function name from a compiler's function signature:
// "void ns::Cls::fn(int) const" -> "ns::Cls::fn".
std::string QualifiedFunctionName(std::string_view signature);

}  // namespace logging
