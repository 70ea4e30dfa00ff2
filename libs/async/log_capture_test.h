// Test helper: routes the logger's standard-output lines into a list.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "libs/logging/logging.h"

namespace async::testing {

// Collects every line the logger passes to its stdout sink into a list that a test can search. The
// sink captures `this` and the destructor takes it out again, so the object must outlive the
// logging it captures; mu_ lets other threads log while the test reads.
class LogCapture {
 public:
  explicit LogCapture(const char* level = "debug") {
    logging::SetStdoutSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return true;
    });
    logging::Config config;
    config.StdoutLevel = level;
    logging::InitLogger(config);
  }
  ~LogCapture() {
    logging::ResetForTest();
    logging::SetStdoutSinkForTest(nullptr);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `text`.
  std::vector<std::string> Matching(const std::string& text) const {
    std::vector<std::string> out;
    // Lines() hands back a copy made under the lock, so the search itself runs without mu_.
    for (auto& l : Lines()) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  size_t Count(const std::string& text) const { return Matching(text).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace async::testing
