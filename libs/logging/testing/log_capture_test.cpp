/*
 * Checks LogCapture by logging through the process-wide logger and reading the lines back. The
 * cases cover exact message matches against text searches, the level filter in both layouts, and
 * reads that overlap with writes. Each test creates its capture before it logs, since only lines
 * written during its lifetime are kept.
 */
#include "libs/logging/testing/log_capture.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace logging::testing {
namespace {

TEST(LogCaptureTest, FindsRecordsByMessageAndLinesByText) {
  LogCapture logs;
  logging::Debug("sent {}", 3);
  logging::Error("failed to send");
  logging::Warning("failed to send soon");
  EXPECT_EQ(logs.Count("error", "failed to send"), 1u);
  EXPECT_EQ(logs.With("failed to send").size(), 1u) << "the message matches exactly";
  EXPECT_EQ(logs.CountMatching("failed to send"), 2u);
  // Both the error and the warning contain this text; the level narrows two lines to one.
  EXPECT_EQ(logs.CountMatching("warning", "failed to send"), 1u);
  ASSERT_EQ(logs.Records().size(), 3u);
  EXPECT_EQ(logs.Records()[0].value("message", ""), "sent 3");
  logs.Clear();
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(LogCaptureTest, TextLayoutAndLevel) {
  LogCapture logs({.level = "info", .format = "text"});
  logging::Debug("not captured");
  logging::Info("captured");
  ASSERT_EQ(logs.Lines().size(), 1u) << logs.All();
  EXPECT_EQ(logs.CountMatching("info", "msg=captured"), 1u) << logs.All();
}

// Records written from other threads while the test reads.
TEST(LogCaptureTest, CapturesFromManyThreads) {
  LogCapture logs;
  {
    // Leaving this block joins the threads, so all 4 * 100 lines are written before the final
    // count.
    std::vector<std::jthread> writers;
    writers.reserve(4);
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 100; ++i) logging::Info("writer {} line {}", t, i);
      });
    }
    // The counts vary from run to run and are ignored; the calls only make reads overlap with
    // writes.
    for (int i = 0; i < 20; ++i) (void)logs.CountMatching("writer");
  }
  EXPECT_EQ(logs.CountMatching("writer"), 400u);
}

}  // namespace
}  // namespace logging::testing
