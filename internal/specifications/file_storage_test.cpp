#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/specifications/spec_storage.h"

namespace specifications {
namespace {

namespace fs = std::filesystem;

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("file_storage_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(FileStorageTest, StoresExactBytesAnnouncesKeyAndLoadsBack) {
  NotificationQueue queue(1);
  FileStorage storage((dir_ / "." / "").string(), &queue);
  const std::string bytes("not <xml> at all\0\xff", 19);
  ASSERT_TRUE(storage.StoreSpecification("counters", bytes));
  EXPECT_EQ(Read(dir_ / "counters.xml"), bytes);
  EXPECT_EQ(queue.Take(std::stop_token()), "counters");
  EXPECT_EQ(storage.LoadSpecification("counters").value(), bytes);
  EXPECT_EQ(storage.PathOf("counters").value(), (dir_ / "counters.xml").string());
  // Only the file remains: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  struct stat st{};
  ASSERT_EQ(::stat((dir_ / "counters.xml").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileStorageTest, SecondStoreWaitsUntilTheAnnouncementIsTaken) {
  NotificationQueue queue(1);
  FileStorage storage(dir_.string(), &queue);
  ASSERT_TRUE(storage.StoreSpecification("measurements", "a"));
  std::atomic<bool> second_done{false};
  std::jthread second([&] {
    EXPECT_TRUE(storage.StoreSpecification("counters", "b"));
    second_done = true;
  });
  // The file is written before the announcement waits.
  while (!fs::exists(dir_ / "counters.xml")) std::this_thread::yield();
  EXPECT_FALSE(second_done);
  EXPECT_EQ(queue.Take(std::stop_token()), "measurements");
  EXPECT_EQ(queue.Take(std::stop_token()), "counters");
  second.join();
  EXPECT_TRUE(second_done);
}

TEST_F(FileStorageTest, StoreGivesUpAnnouncingAtStop) {
  NotificationQueue queue(1);
  std::stop_source stop;
  FileStorage storage(dir_.string(), &queue, stop.get_token());
  ASSERT_TRUE(storage.StoreSpecification("a", "1"));
  std::jthread blocked([&] { EXPECT_TRUE(storage.StoreSpecification("b", "2")); });
  while (!fs::exists(dir_ / "b.xml")) std::this_thread::yield();
  stop.request_stop();
  blocked.join();  // returns instead of waiting for ever
  EXPECT_EQ(queue.size(), 1u);
}

TEST_F(FileStorageTest, FailuresAreReportedAndAnnounceNothing) {
  NotificationQueue queue(1);
  FileStorage missing_dir((dir_ / "nope").string(), &queue);
  auto s = missing_dir.StoreSpecification("measurements", "x");
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("No such file or directory"), std::string::npos);
  EXPECT_EQ(queue.size(), 0u);

  FileStorage storage(dir_.string(), nullptr);
  auto load = storage.LoadSpecification("never");
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Text(),
            "open " + (dir_ / "never.xml").string() + ": No such file or directory");
}

TEST_F(FileStorageTest, KeysThatAreNotPlainFileNamesNeverReachTheFileSystem) {
  NotificationQueue queue(1);
  FileStorage storage((dir_ / "inner").string(), &queue);
  fs::create_directories(dir_ / "inner");
  for (const char* key : {"../escape", "..", ".", "", "a/b", "a\\b", "x y", "%2e%2e", "a\nb"}) {
    auto s = storage.StoreSpecification(key, "x");
    ASSERT_FALSE(s) << key;
    EXPECT_TRUE(s.error().Is(ErrInvalidKey)) << key;
    EXPECT_FALSE(storage.LoadSpecification(key)) << key;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.xml"));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_TRUE(storage.StoreSpecification("v1.2_spec-A", "x"));
}

TEST_F(FileStorageTest, ConcurrentLoadsSeeWholeDocuments) {
  FileStorage storage(dir_.string(), nullptr);
  const std::string a(256 * 1024, 'a'), b(128 * 1024, 'b');
  ASSERT_TRUE(storage.StoreSpecification("m", a));
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(storage.StoreSpecification("m", i % 2 ? a : b));
    stop = true;
  });
  while (!stop) {
    auto got = storage.LoadSpecification("m");
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == a || *got == b) << "mixed file of " << got->size() << " bytes";
  }
}

}  // namespace
}  // namespace specifications
