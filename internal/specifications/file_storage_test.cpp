/*
 * Exercises the storage on a real temporary directory, with the test itself playing the updater by
 * taking notifications from a queue. The queues hold one entry, so a single announcement that
 * nobody takes makes the next one wait, which is how the blocking cases are set up. Calls that
 * block run on a jthread, while the test watches the directory to see how far they got.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "internal/specifications/spec_storage.h"
#include "libs/base/testing/wait_until.h"

namespace specifications {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; leftovers of an earlier
    // run with the same id are removed first.
    dir_ = fs::temp_directory_path() / ("file_storage_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Reads past the storage, in binary, so that a test sees the exact bytes on disk.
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
  // The path ends in "/./" so that the PathOf check below shows it being normalised.
  FileStorage storage((dir_ / "." / "").string(), &queue);
  // The length is given because the text contains a zero byte: 16 characters, the zero and 0xff
  // make 18.
  const std::string bytes("not <xml> at all\0\xff", 18);
  ASSERT_TRUE(storage.StoreSpecification("counters", bytes));
  EXPECT_EQ(Read(dir_ / "counters.xml"), bytes);
  EXPECT_EQ(queue.Take(std::stop_token())->key, "counters");
  EXPECT_EQ(storage.LoadSpecification("counters").value(), bytes);
  EXPECT_EQ(storage.PathOf("counters").value(), (dir_ / "counters.xml").string());
  // Only the file remains: no temporary files are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "counters.xml").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022, for example, the file must have mode 0644.
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(FileStorageTest, SecondStoreWaitsUntilTheAnnouncementIsTaken) {
  NotificationQueue queue(1);
  FileStorage storage(dir_.string(), &queue);
  // Fills the only place in the queue, so the next store has to wait.
  ASSERT_TRUE(storage.StoreSpecification("measurements", "a"));
  std::atomic<bool> second_done{false};
  std::jthread second([&] {
    EXPECT_TRUE(storage.StoreSpecification("counters", "b"));
    second_done = true;
  });
  // The file is written before the announcement waits.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return fs::exists(dir_ / "counters.xml"); }, 10s));
  // The file is there, yet the store has not returned: it is held by the full queue until the
  // first Take below.
  EXPECT_FALSE(second_done);
  EXPECT_EQ(queue.Take(std::stop_token())->key, "measurements");
  EXPECT_EQ(queue.Take(std::stop_token())->key, "counters");
  second.join();
  EXPECT_TRUE(second_done);
}

TEST_F(FileStorageTest, StoreGivesUpAnnouncingAtStop) {
  NotificationQueue queue(1);
  std::stop_source stop;
  FileStorage storage(dir_.string(), &queue, stop.get_token());
  ASSERT_TRUE(storage.StoreSpecification("a", "1"));
  std::jthread blocked([&] { EXPECT_TRUE(storage.StoreSpecification("b", "2")); });
  // Once b.xml exists, only the announcement is left, and that cannot finish while "a" fills the
  // queue.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return fs::exists(dir_ / "b.xml"); }, 10s));
  stop.request_stop();
  blocked.join();  // returns instead of waiting for ever
  // Only "a" is queued. The announcement of "b" was dropped, though its store still reported
  // success.
  EXPECT_EQ(queue.size(), 1u);
}

TEST_F(FileStorageTest, FailuresAreReportedAndAnnounceNothing) {
  NotificationQueue queue(1);
  // Built with the constructor, because NewFileStorage would create the directory and the store
  // would succeed.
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
  // The storage sits one level down, so that "../escape" would land in dir_, where the check below
  // can find it and TearDown clears it.
  FileStorage storage((dir_ / "inner").string(), &queue);
  fs::create_directories(dir_ / "inner");
  // "%2e%2e" is refused for its "%"; keys are not decoded.
  for (const char* key : {"../escape", "..", ".", "", "a/b", "a\\b", "x y", "%2e%2e", "a\nb"}) {
    auto s = storage.StoreSpecification(key, "x");
    ASSERT_FALSE(s) << key;
    // The error is wrapped with the key, and Is still has to find ErrInvalidKey inside it.
    EXPECT_TRUE(s.error().Is(ErrInvalidKey)) << key;
    EXPECT_FALSE(storage.LoadSpecification(key)) << key;
  }
  EXPECT_FALSE(fs::exists(dir_ / "escape.xml"));
  EXPECT_EQ(queue.size(), 0u);
  // Shows that the check does not refuse too much: dots, "_", "-" and capitals are allowed.
  EXPECT_TRUE(storage.StoreSpecification("v1.2_spec-A", "x"));
}

TEST_F(FileStorageTest, ConcurrentLoadsSeeWholeDocuments) {
  FileStorage storage(dir_.string(), nullptr);
  // The two differ in both letter and length, so a mix of them equals neither. Both exceed the 64
  // KiB read buffer, so a load takes several reads during which a rename can happen.
  const std::string a(size_t{256} * 1024, 'a'), b(size_t{128} * 1024, 'b');
  ASSERT_TRUE(storage.StoreSpecification("m", a));
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    // Starts with b, as a is already stored, and alternates so that each store changes the file.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(storage.StoreSpecification("m", i % 2 ? a : b));
    stop = true;
  });
  while (!stop) {
    auto got = storage.LoadSpecification("m");
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == a || *got == b) << "mixed file of " << got->size() << " bytes";
  }
}

// An install is answered only once the updater reported on it: installed,
// refused with its reason, or given up at a stop (the caller's or the
// storage's own). Without a queue there is nothing to wait for.
TEST_F(FileStorageTest, InstallWaitsForTheUpdatersWord) {
  using Outcome = InstallResult::Outcome;
  NotificationQueue queue(1);
  std::stop_source storageStop;
  FileStorage storage(dir_.string(), &queue, storageStop.get_token());
  // The case that stops the storage has to come last: a stop cannot be taken back, and later
  // installs on this storage would end at once.
  struct Case {
    const char* name;
    std::optional<base::Status> report;  // none: no report, a stop instead
    bool stopStorage;
    Outcome want;
  } cases[] = {
      {"installed", base::Status{}, false, Outcome::kInstalled},
      {"refused", base::Status(base::Fail("element Config not found")), false, Outcome::kRefused},
      {"caller stops", std::nullopt, false, Outcome::kStopping},
      {"storage stops", std::nullopt, true, Outcome::kStopping},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source callerStop;
    std::promise<InstallResult> answer;
    // Runs on its own thread because InstallSpecification does not return until the report or stop
    // given below.
    std::jthread upload([&] {
      answer.set_value(
          storage.InstallSpecification("measurements", "<Config/>", callerStop.get_token()));
    });
    auto notification = queue.Take(std::stop_token());
    ASSERT_TRUE(notification && notification->installation);
    EXPECT_EQ(notification->key, "measurements");
    auto future = answer.get_future();
    // The timeout is the expected result: nobody has reported yet, so there must be no answer.
    EXPECT_EQ(future.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout)
        << "answered before the updater's word";
    // At this point the upload exists only under its temporary name.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "measurements.xml"))
        << "stored before it was accepted";
    if (c.report) {
      // An updater puts an accepted upload in place before its word.
      if (*c.report) {
        // Commit has to come before Done: Done wakes the uploader, which then abandons the
        // installation, and a later Commit would fail.
        EXPECT_TRUE(notification->installation->Commit());
      }
      notification->installation->Done(*c.report);
    } else if (c.stopStorage) {
      storageStop.request_stop();
    } else {
      callerStop.request_stop();
    }
    InstallResult result = future.get();
    EXPECT_EQ(result.outcome, c.want);
    if (c.want == Outcome::kRefused) {
      EXPECT_EQ(result.error->Text(), "element Config not found");
    }
    // A refused or stopped upload must leave nothing under the final name.
    EXPECT_EQ(std::filesystem::exists(dir_ / "measurements.xml"), c.want == Outcome::kInstalled);
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
    }
    // A commit after the uploader gave up puts nothing in place.
    if (!c.report) {
      // The uploader has answered, so its Abandon has already run and the pending file is gone.
      EXPECT_FALSE(notification->installation->Commit());
    }
    // Clears the installed file so that the next case again starts without one.
    std::filesystem::remove(dir_ / "measurements.xml");
  }
  FileStorage quiet(dir_.string(), nullptr);
  EXPECT_EQ(quiet.InstallSpecification("counters", "x", {}).outcome, Outcome::kInstalled);
  FileStorage missing((dir_ / "nope").string(), &queue);
  auto failed = missing.InstallSpecification("counters", "x", {});
  EXPECT_EQ(failed.outcome, Outcome::kStoreFailed);
  // The failed write was not announced; an entry here would make an updater look for a file that
  // does not exist.
  EXPECT_EQ(queue.size(), 0u);
}

// A store cut short (power loss between write and rename) leaves its
// temporary file; the next start removes it and nothing else.
TEST_F(FileStorageTest, TemporariesOfInterruptedStoresAreRemovedAtStart) {
  // Both follow the temporary naming, key, ".xml.", process id and counter, with ids that need not
  // be this process's own.
  for (const char* name : {"measurements.xml.1234.1.tmp", "counters.xml.99.7.tmp"}) {
    std::ofstream(dir_ / name) << "half a docu";
  }
  // "notes.tmp" has the ending but not ".xml.", so it tests that the ending alone is not enough.
  for (const char* name : {"measurements.xml", "notes.tmp", "other.txt"}) {
    std::ofstream(dir_ / name) << "keep";
  }
  auto storage = NewFileStorage(dir_.string(), nullptr);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_)) left.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before comparing.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"measurements.xml", "notes.tmp", "other.txt"}));
}

// The start creates a directory that is not there yet, so that the first
// upload can be stored; one that cannot be created (under a file) is logged
// and its stores fail.
TEST_F(FileStorageTest, StartCreatesTheDirectory) {
  // Two levels are missing, so creating only the last one would not do.
  const fs::path nested = dir_ / "var" / "specifications";
  auto storage = NewFileStorage(nested.string(), nullptr);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(storage->StoreSpecification("counters", "<x/>"));
  EXPECT_EQ(Read(nested / "counters.xml"), "<x/>");

  // A regular file in the place of the parent directory makes the creation fail.
  std::ofstream(dir_ / "file") << "not a directory";
  // A storage is returned all the same; the failure shows up again in the store below.
  auto blocked = NewFileStorage((dir_ / "file" / "specifications").string(), nullptr);
  EXPECT_FALSE(blocked->StoreSpecification("counters", "<x/>"));
}

}  // namespace
}  // namespace specifications
