// LogCapture: collects every log record (trace level and up) of a test as
// parsed JSON objects with "level", "message" and the record's fields.
// One capture at a time; it restores the logger when destroyed.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/logging/logging.h"

namespace chainmonitoring::test_support {

class LogCapture {
 public:
  LogCapture() {
    logging::Config config;
    config.StdoutLevel = "trace";
    config.StdoutFormatter = "json";
    logging::InitLogger(config);
    logging::SetStdoutSinkForTest([this](std::string_view line) {
      std::lock_guard l(mu_);
      records_.push_back(nlohmann::json::parse(line));
      return true;
    });
  }
  ~LogCapture() {
    logging::SetStdoutSinkForTest(nullptr);
    logging::ResetForTest();
  }

  // Records with this message (and level, when given).
  std::vector<nlohmann::json> With(std::string_view message, std::string_view level = "") const {
    std::lock_guard l(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& r : records_) {
      if (r.value("message", "") == message && (level.empty() || r.value("level", "") == level)) {
        out.push_back(r);
      }
    }
    return out;
  }

  void Clear() {
    std::lock_guard l(mu_);
    records_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<nlohmann::json> records_;
};

}  // namespace chainmonitoring::test_support
