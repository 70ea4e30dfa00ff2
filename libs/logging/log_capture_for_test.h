// Test helper: captures the records the process-wide logger writes while an
// instance lives, as parsed JSON objects ("level", "message" and the
// record's fields). One capture at a time; it restores the logger when
// destroyed. Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/logging/logging.h"

namespace logging::testing {

class LogCapture {
 public:
  LogCapture() {
    logging::Config config;
    config.StdoutLevel = "trace";
    config.StdoutFormatter = "json";
    logging::InitLogger(config);
    logging::SetStdoutSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.push_back(nlohmann::json::parse(line, nullptr, false));
      return true;
    });
  }
  ~LogCapture() {
    logging::SetStdoutSinkForTest(nullptr);
    logging::ResetForTest();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::json> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Records whose message is exactly `message`, of `level` when it is given.
  std::vector<nlohmann::json> With(std::string_view message, std::string_view level = "") const {
    std::vector<nlohmann::json> out;
    for (const auto& l : Lines()) {
      if (l.is_object() && l.value("message", "") == message && (level.empty() || l.value("level", "") == level)) {
        out.push_back(l);
      }
    }
    return out;
  }
  // Records of `level` whose message is exactly `message`.
  std::vector<nlohmann::json> Find(std::string_view level, std::string_view message) const {
    return With(message, level);
  }
  size_t Count(std::string_view level, std::string_view message) const {
    return Find(level, message).size();
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> lines_;
};

}  // namespace logging::testing
