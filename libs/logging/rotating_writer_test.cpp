/*
 * Drives RotatingWriter against real files in a temporary directory and checks names, sizes and
 * which files survive. The fixture clears the directory before and after each test, and the writer
 * creates or finds its files under "logs" inside it. Stamps come from a clock the test controls,
 * while file ages come from real modification times.
 */
#include "libs/logging/rotating_writer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's directory.
    dir_ = fs::temp_directory_path() / ("rotating_writer_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_ / "logs")) names.insert(e.path().filename());
    return names;
  }
  fs::path dir_;
};

TEST_F(RotatingWriterTest, RotatesBeforeTheWriteThatWouldPassTheLimitAndKeepsThree) {
  system_clock::time_point now = sys_days{2024y / March / 7} + 8h + 15min + 30s + 45ms;
  // The clock captures now by reference, so advancing it changes the stamp of the next rotation.
  RotatingWriter w((dir_ / "logs" / "app.log").string(), 1048576, 3, hours(24),
                   [&] { return now; });
  const std::string line(1024 * 1024 / 4, 'x');  // four lines fill 1 MiB exactly
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write(line));
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "app.log"), 1048576u) << "exactly the limit: no rotation";
  ASSERT_TRUE(w.Write("y\n"));
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app-2024-03-07T08-15-30.045.log"}));
  EXPECT_EQ(fs::file_size(dir_ / "logs" / "app.log"), 2u);

  // Four rotations in all: only the three newest rotated files remain.
  for (int r = 1; r <= 3; ++r) {
    // Each round rotates once, on its fourth line. In the first, 2 + 3 * 262144 = 786434 bytes fit
    // and one more line would make 1048578. Later rounds start with one line in the file, and
    // three more fill it exactly.
    now += seconds(1);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(w.Write(line));
  }
  EXPECT_EQ(Files(), (std::set<std::string>{"app.log", "app-2024-03-07T08-15-31.045.log",
                                            "app-2024-03-07T08-15-32.045.log",
                                            "app-2024-03-07T08-15-33.045.log"}));
}

TEST_F(RotatingWriterTest, RemovesRotatedFilesOlderThanADay) {
  fs::create_directories(dir_ / "logs");
  fs::path old = dir_ / "logs" / "app-2020-01-01T00-00-00.000.log";
  std::ofstream(old) << "old\n";
  // Only two rotated files will exist, below the default of three backups, so age alone can remove
  // this one.
  fs::last_write_time(old, fs::file_time_type::clock::now() - hours(48));
  fs::path unrelated = dir_ / "logs" / "other.log";
  std::ofstream(unrelated) << "keep\n";
  RotatingWriter w((dir_ / "logs" / "app.log").string(), 10);
  ASSERT_TRUE(w.Write("0123456789"));
  ASSERT_TRUE(w.Write("next"));  // rotates and cleans up
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(unrelated));
  // What remains is the active file, the one just rotated and the unrelated one.
  EXPECT_EQ(Files().size(), 3u);
}

TEST_F(RotatingWriterTest, UnwritablePathLosesLinesWithoutFailingTheCaller) {
  fs::create_directories(dir_);
  // With a regular file in its place the directory cannot be created, so opening the log fails
  // too.
  std::ofstream(dir_ / "logs") << "a file where a directory should be";
  RotatingWriter w((dir_ / "logs" / "app.log").string(), 100);
  EXPECT_FALSE(w.Write("lost\n"));
}

}  // namespace
}  // namespace logging
