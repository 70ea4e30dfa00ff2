/*
 * Runs a real Updater against file storage in a temporary directory, with the real queue and XML
 * parser; only the two receivers are replaced by recorders. Documents go in through the storage,
 * the updater's task rebuilds from them, and the tests wait on the recorders to see what arrived
 * and in which order. Captured log lines show which rebuilds ran and which of them failed. Since
 * the task runs on its own thread, a test must wait for the two initial builds before it counts
 * later ones.
 */
#include "internal/specifications/updater.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/vendor/native_xml_document_parser.h"
#include "libs/logging/testing/log_capture.h"

namespace specifications {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;

// Records what the updater installs.
class RecordingHandler final : public DecoderSink {
 public:
  // Null is recorded like any other decoder, so that tests can tell a removal from no update at
  // all.
  void UpdateSignalDecoder(std::shared_ptr<const vendor::SignalDecoder> decoder) override {
    std::lock_guard lock(mu_);
    decoders_.push_back(std::move(decoder));
    cv_.notify_all();
  }
  // Returns a copy of everything recorded so far, once there are n entries or after five seconds.
  // A timeout gives a shorter list instead of an error, so callers check the size. WaitFor(0) is
  // satisfied at once and serves as a snapshot.
  std::vector<std::shared_ptr<const vendor::SignalDecoder>> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return decoders_.size() >= n; });
    return decoders_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<const vendor::SignalDecoder>> decoders_;
};

class RecordingSignalStore final : public vendor::SignalStore {
 public:
  // Get and IsReady exist only to satisfy the interface; the recorder is read through WaitFor.
  std::string Get(std::string_view) const override { return ""; }
  bool IsReady() override { return false; }
  void UpdateSignals(const vendor::SignalList& list, std::string_view version) override {
    std::lock_guard lock(mu_);
    updates_.push_back({list, std::string(version)});
    cv_.notify_all();
  }
  std::vector<SignalsList> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 5s, [&] { return updates_.size() >= n; });
    return updates_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SignalsList> updates_;
};

// Spreads the signals over connections 0 and 1, at 16-bit steps within each. With six signals,
// numbers 1, 3 and 5 go to connection 1 at byte offsets 0, 2 and 4.
std::string measurementSpec(const std::string& version, int signals) {
  std::string xml = "<Config name=\"t\" version=\"" + version + "\"><Signals>";
  for (int i = 0; i < signals; ++i) {
    xml += "<Signal signalid=\"" + std::to_string(i) + "\" name=\"S" + std::to_string(i) +
           "\" conid=\"" + std::to_string(i % 2) + "\" byteoffset=\"" +
           std::to_string(2 * (i / 2)) + "\" bitanzahl=\"16\" iectype=\"WORD\"/>";
  }
  return xml + "</Signals></Config>";
}

std::string countersSpec(const std::string& version, const std::string& id,
                         const std::string& name) {
  return "<opdata_specification><HeaderSpec name=\"c\" version=\"" + version +
         "\"/><SignalList><Signal id=\"" + id + "\" signalName=\"" + name +
         "\"/></SignalList></opdata_specification>";
}

// Each test gets an empty directory and an updater that is built but not started, so a test can
// store documents before Start.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's
    // directories.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tmx_updater_test_{}", ::getpid());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    writer_ = NewFileStorage(dir_.string(), nullptr);  // stores without announcing
    // This storage announces what it stores on queue_. It also gets the scope's token, so that
    // stopping the scope reaches the storage as well as the updater.
    storage_ = NewFileStorage(dir_.string(), &queue_, scope_.token());
    updater_ = NewUpdater(queue_, *storage_, parser_, handler_, signals_, 2);
  }
  void TearDown() override {
    // The task has to be finished before the members go. They are destroyed in reverse order, so
    // updater_ and queue_ would disappear before scope_ while run could still be using them.
    scope_.Stop();
    scope_.Wait();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  base::StopScope scope_;
  NotificationQueue queue_{1};
  std::unique_ptr<FileStorage> writer_;
  std::unique_ptr<FileStorage> storage_;
  vendor::NativeXMLDocumentParser parser_;
  RecordingHandler handler_;
  RecordingSignalStore signals_;
  std::unique_ptr<Updater> updater_;
};

TEST_F(UpdaterTest, EmptyStorageInstallsNothingAndWarnsTwice) {
  LogCapture logs;
  updater_->Start(scope_);
  auto decoders = handler_.WaitFor(1);
  // Start delivers a null decoder rather than staying silent, so one entry is expected here, not
  // zero.
  ASSERT_EQ(decoders.size(), 1u);
  EXPECT_EQ(decoders[0], nullptr);
  auto updates = signals_.WaitFor(1);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_TRUE(updates[0].List.Signals.empty());
  EXPECT_EQ(updates[0].Version, "");
  EXPECT_EQ(logs.Count("info", "Reloading signals from the measurements specification"), 1u);
  EXPECT_EQ(logs.Count("info", "Reloading signals mapping from the counters specification"), 1u);
  size_t warnings = 0;
  // Matched by prefix because the reason that follows depends on the storage. Two are expected,
  // one from each loader.
  for (const auto& l : logs.Records()) {
    if (l.value("level", "") == "warning" &&
        l.value("message", "")
            .starts_with("Failed to read specification while starting queue processor: ")) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 2u);
}

TEST_F(UpdaterTest, StartBuildsBothFromWhatIsStored) {
  LogCapture logs;
  // Stored through writer_, so nothing is queued and the results below can only come from the
  // initial build.
  ASSERT_TRUE(writer_->StoreSpecification("measurements", measurementSpec("7", 6)));
  ASSERT_TRUE(writer_->StoreSpecification("counters", countersSpec("c1", "100", "Brake")));
  updater_->Start(scope_);
  auto decoders = handler_.WaitFor(1);
  ASSERT_NE(decoders[0], nullptr);
  EXPECT_EQ(decoders[0]->SpecVersion(), "7");
  EXPECT_EQ(decoders[0]->ConnectionCount(), 2u);  // maxConnectionID
  // Six signals alternate between two connections, so connection 1 holds 1, 3 and 5.
  EXPECT_EQ(decoders[0]->Signals()[1]->size(), 3u);
  auto updates = signals_.WaitFor(1);
  ASSERT_EQ(updates[0].List.Signals.size(), 1u);
  EXPECT_EQ(updates[0].List.Signals[0].Name, "Brake");
  EXPECT_EQ(updates[0].Version, "c1");
  EXPECT_EQ(logs.Count("info", "Done reloading, read 6 signals from configuration version 7"), 1u);
}

// Every announced key triggers its rebuild, in announcement order, from
// what is stored when the rebuild runs; a broken measurement specification
// removes the decoder; other keys are ignored. Each store waits for its
// effect, so that every rebuild reads the document stored just before it.
TEST_F(UpdaterTest, AnnouncedKeysRebuildInOrder) {
  LogCapture logs;
  updater_->Start(scope_);
  // The initial builds must be recorded first; otherwise the counts awaited below would be off by
  // one.
  ASSERT_EQ(handler_.WaitFor(1).size(), 1u);
  ASSERT_EQ(signals_.WaitFor(1).size(), 1u);

  ASSERT_TRUE(storage_->StoreSpecification("measurements", measurementSpec("8", 2)));
  ASSERT_EQ(handler_.WaitFor(2).size(), 2u);
  // Queued ahead of the counters document, so the task has dealt with it by the time the next map
  // arrives. A rebuild caused by it would show up in the final counts.
  ASSERT_TRUE(storage_->StoreSpecification("diag", "<anything/>"));
  ASSERT_TRUE(storage_->StoreSpecification("counters", countersSpec("c1", "1", "A")));
  ASSERT_EQ(signals_.WaitFor(2).size(), 2u);
  ASSERT_TRUE(storage_->StoreSpecification("counters", countersSpec("c2", "2", "B")));
  ASSERT_EQ(signals_.WaitFor(3).size(), 3u);
  // This goes through the stored path, not an upload, so the parse failure replaces the decoder
  // with null.
  ASSERT_TRUE(storage_->StoreSpecification("measurements", "this is not XML"));
  ASSERT_EQ(handler_.WaitFor(3).size(), 3u);
  ASSERT_TRUE(storage_->StoreSpecification("measurements",
                                           "<Config version=\"9\"><Signals><Signal "
                                           "byteoffset=\"999999999999\" bitanzahl=\"8\" "
                                           "iectype=\"BYTE\"/></Signals></Config>"));

  auto decoders = handler_.WaitFor(4);
  ASSERT_EQ(decoders.size(), 4u);
  EXPECT_EQ(decoders[0], nullptr);  // the initial build found nothing
  ASSERT_NE(decoders[1], nullptr);
  EXPECT_EQ(decoders[1]->SpecVersion(), "8");
  EXPECT_EQ(decoders[2], nullptr);  // not XML: the working decoder is removed
  ASSERT_NE(decoders[3], nullptr);  // absurd offsets are the decoder's business
  EXPECT_EQ(decoders[3]->SpecVersion(), "9");

  auto updates = signals_.WaitFor(3);
  ASSERT_EQ(updates.size(), 3u);  // "diag" rebuilt nothing
  EXPECT_EQ(updates[1].Version, "c1");
  EXPECT_EQ(updates[2].Version, "c2");
  EXPECT_EQ(updates[2].List.Signals[0].Name, "B");
  // Three for version 8, the text that is not XML, and version 9. The initial build does not go
  // through apply and so does not log this line.
  EXPECT_EQ(logs.Count("debug", "Updating the measurements decoder"), 3u);
  EXPECT_EQ(logs.Count("debug", "Updating the counters signals mapping"), 2u);
  size_t parseWarnings = 0;
  for (const auto& l : logs.Records()) {
    if (l.value("message", "")
            .starts_with("Failed to parse specification while startinq queue processor: ")) {
      ++parseWarnings;
    }
  }
  // Only the text that is not XML counts. The initial builds failed earlier, while reading, which
  // logs a different message.
  EXPECT_EQ(parseWarnings, 1u);
}

TEST_F(UpdaterTest, StopEndsTheTask) {
  LogCapture logs;
  updater_->Start(scope_);
  scope_.Stop();
  scope_.Wait();
  // run logs this line after its loop and before it returns, so it must be there once Wait is
  // over.
  EXPECT_EQ(logs.Count("debug", "signal decoder updater shutdown"), 1u);
  // A store after the stop does not wait for the stopped updater.
  ASSERT_TRUE(storage_->StoreSpecification("measurements", measurementSpec("1", 1)));
  ASSERT_TRUE(storage_->StoreSpecification("measurements", measurementSpec("2", 1)));
}

// An upload's answer comes after its effect: the decoder or map is in place
// when InstallSpecification returns, and a refusal carries its reason.
TEST_F(UpdaterTest, InstallReturnsOnceTheNewSpecificationIsInPlace) {
  using Outcome = InstallResult::Outcome;
  updater_->Start(scope_);
  ASSERT_EQ(handler_.WaitFor(1).size(), 1u);
  ASSERT_EQ(signals_.WaitFor(1).size(), 1u);
  for (int round = 0; round < 20; ++round) {
    // Every round has its own version, so a map or decoder left from the round before cannot
    // satisfy the checks.
    const std::string version = std::to_string(round);
    ASSERT_EQ(
        storage_->InstallSpecification("counters", countersSpec(version, "1", "A"), {}).outcome,
        Outcome::kInstalled);
    // No waiting here: the update must already have happened.
    EXPECT_EQ(signals_.WaitFor(0).back().Version, version);
    // The same document shape is used each time; only the version tells the new decoder from the
    // old one.
    ASSERT_EQ(
        storage_->InstallSpecification("measurements", measurementSpec(version, 2), {}).outcome,
        Outcome::kInstalled);
    auto decoders = handler_.WaitFor(0);
    ASSERT_NE(decoders.back(), nullptr);
    EXPECT_EQ(decoders.back()->SpecVersion(), version);
  }
  const size_t counterUpdates = signals_.WaitFor(0).size();
  // Well-formed XML that the parser still refuses, so the upload fails in loadSignalsList and
  // never reaches the commit.
  auto refused = storage_->InstallSpecification("counters", "<opdata_specification/>", {});
  EXPECT_EQ(refused.outcome, Outcome::kRefused);
  ASSERT_TRUE(refused.error);
  EXPECT_FALSE(refused.error->Text().empty());
  EXPECT_EQ(signals_.WaitFor(0).size(), counterUpdates) << "a refused map leaves the current one";
  const auto storedCounters = storage_->LoadSpecification("counters");
  ASSERT_TRUE(storedCounters);
  EXPECT_EQ(*storedCounters, countersSpec("19", "1", "A")) << "a refused upload stores nothing";
  const size_t decoderUpdates = handler_.WaitFor(0).size();
  // Unlike a broken stored document, a broken upload must not push null to the sink, so the number
  // of decoder updates stays the same.
  auto broken = storage_->InstallSpecification("measurements", "not XML", {});
  EXPECT_EQ(broken.outcome, Outcome::kRefused);
  EXPECT_EQ(handler_.WaitFor(0).size(), decoderUpdates) << "the decoder in use stays";
  // The last of the twenty rounds was number 19, and its document must have survived the refused
  // upload.
  EXPECT_EQ(*storage_->LoadSpecification("measurements"), measurementSpec("19", 2));
  // Neither the accepted nor the refused uploads may leave a temporary file behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
  // After a restart the stored, accepted ones are built again.
  auto restarted = NewUpdater(queue_, *storage_, parser_, handler_, signals_, 2);
  // This second updater is never started. Its builders are called directly on the test thread, so
  // it does not compete with the running task for notifications.
  ASSERT_EQ(restarted->newSignalsList().Version, "19");
  ASSERT_NE(restarted->newDecoder(), nullptr);
  EXPECT_EQ(restarted->newDecoder()->SpecVersion(), "19");
  // No loader handles this key, so apply goes straight to the commit and the content is not
  // parsed.
  EXPECT_EQ(storage_->InstallSpecification("diag", "<x/>", {}).outcome, Outcome::kInstalled);
}

}  // namespace
}  // namespace specifications
