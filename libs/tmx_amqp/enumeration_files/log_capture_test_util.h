// Test helper: captures the logger's standard-output lines (text layout, every
// level) for the lifetime of the object.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libs/logging/logging.h"

namespace enumeration_files::testing_util {

class LogCapture {
 public:
  LogCapture() {
    logging::SetStdoutSinkForTest([this](std::string_view line) {
      lines_.emplace_back(line);
      return true;
    });
    logging::Config config;
    config.StdoutLevel = "trace";
    config.StdoutFormatter = "text";
    logging::InitLogger(config);
  }
  ~LogCapture() {
    logging::ResetForTest();
    logging::SetStdoutSinkForTest(nullptr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const std::vector<std::string>& lines() const { return lines_; }
  // Lines of `level` ("error", "debug", ...) that contain `text`.
  int Count(std::string_view level, std::string_view text) const {
    int n = 0;
    for (const std::string& l : lines_) {
      if (l.find("level=" + std::string(level) + " ") != std::string::npos &&
          l.find(text) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }
  void Clear() { lines_.clear(); }

 private:
  std::vector<std::string> lines_;
};

}  // namespace enumeration_files::testing_util
