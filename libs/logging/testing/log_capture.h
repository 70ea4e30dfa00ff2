// LogCapture: captures the lines that the process-wide logger writes to
// standard output while an instance lives, for tests that check what was
// logged. It sets the logger up with the options' level and layout and
// restores it when destroyed. One capture at a time.
//
//   logging::testing::LogCapture logs;  // JSON records, every level
//   ... code under test ...
//   EXPECT_EQ(logs.Count("error", "failed to send"), 1u);
//   EXPECT_EQ(logs.With("failed to send")[0].value("error", ""), "timeout");
//
// Two ways to look: by record (the JSON layout: exact message, level and
// fields) and by text (any layout: the raw lines that contain a text).
//
// Thread-safety: thread-safe; the logger may write from any thread while the
// test reads. mu_ guards lines_.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "libs/base/mutex.h"
#include "libs/logging/logging.h"

namespace logging::testing {

struct LogCaptureOptions {
  // The lowest level captured.
  std::string level = "trace";
  // The layout of the captured lines: "json" or "text".
  std::string format = "json";
};

class LogCapture {
 public:
  using Clock = std::chrono::steady_clock;

  // One written line and when it was written.
  struct Line {
    Clock::time_point at;
    std::string text;
  };

  explicit LogCapture(const LogCaptureOptions& options = {}) {
    logging::SetStdoutSinkForTest([this](std::string_view line) {
      base::MutexLock lock(mu_);
      lines_.push_back({Clock::now(), std::string(line)});
      return true;
    });
    logging::Config config;
    config.StdoutLevel = options.level;
    config.StdoutFormatter = options.format;
    logging::InitLogger(config);
  }
  ~LogCapture() {
    logging::SetStdoutSinkForTest(nullptr);
    logging::ResetForTest();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // --- By text, in any layout.

  // Every line so far, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (Line& l : TimedLines()) out.push_back(std::move(l.text));
    return out;
  }
  std::vector<Line> TimedLines() const {
    base::MutexLock lock(mu_);
    return lines_;
  }
  // Every line so far, each ending in a newline (for failure messages).
  std::string All() const {
    std::string out;
    for (const std::string& l : Lines()) out += l + "\n";
    return out;
  }
  // Lines that contain `text`.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (Line& l : TimedMatching(text)) out.push_back(std::move(l.text));
    return out;
  }
  std::vector<Line> TimedMatching(std::string_view text) const {
    std::vector<Line> out;
    for (Line& l : TimedLines()) {
      if (l.text.find(text) != std::string::npos) out.push_back(std::move(l));
    }
    return out;
  }
  size_t CountMatching(std::string_view text) const { return Matching(text).size(); }
  // Lines of `level` ("error", "debug", ...) that contain `text`, in either
  // layout.
  size_t CountMatching(std::string_view level, std::string_view text) const {
    const std::string asText = "level=" + std::string(level) + " ";
    const std::string asJson = "\"level\":\"" + std::string(level) + "\"";
    size_t n = 0;
    for (const std::string& l : Matching(text)) {
      if (l.find(asText) != std::string::npos || l.find(asJson) != std::string::npos) ++n;
    }
    return n;
  }

  // --- By record, in the JSON layout.

  // Every line parsed as a JSON object ("level", "message" and the record's
  // fields; a discarded value where a line is no JSON).
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    for (const Line& l : TimedLines()) out.push_back(nlohmann::json::parse(l.text, nullptr, false));
    return out;
  }
  // Records whose message is exactly `message`, of `level` when it is given.
  std::vector<nlohmann::json> With(std::string_view message, std::string_view level = "") const {
    std::vector<nlohmann::json> out;
    for (auto& r : Records()) {
      if (r.is_object() && r.value("message", "") == message &&
          (level.empty() || r.value("level", "") == level)) {
        out.push_back(std::move(r));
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

  // Forgets the lines so far.
  void Clear() {
    base::MutexLock lock(mu_);
    lines_.clear();
  }

 private:
  mutable base::Mutex mu_;
  std::vector<Line> lines_ GUARDED_BY(mu_);
};

}  // namespace logging::testing
