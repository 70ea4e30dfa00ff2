/*
 * Checks the choice of the publishing period on its own, then runs the whole pipeline against real
 * UDP sockets on this host, a file storage in a temporary directory and a fake broker connection.
 * The fixture owns what the pipeline refers to, and the tests change its configuration before
 * calling setup(). Effects of the background tasks are awaited through counters and captured log
 * records, because they come at no fixed time.
 */
#include "cmd/tmx_orvel/measurements_setup.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/measurements/testing/fixtures.h"
#include "internal/vendor/counter_signal_store.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/outbox/dispatcher.h"

namespace tmx_orvel {
namespace {

namespace testing = measurements::testing;
using measurements::Handler;

using namespace std::chrono_literals;

TEST(PublishingFrequency, FirstMeasurementsEntryOrOneSecond) {
  using enumeration_files::File;
  struct Case {
    std::vector<File> files;
    // An empty value means that the call must fail with the text in `error`.
    std::optional<base::Duration> want;
    std::string error;
  };
  const Case cases[] = {
      {{}, 1s, ""},
      {{{"c.yaml", "counters", 5s}}, 1s, ""},
      {{{"c.yaml", "counters", 5s},
        {"m.yaml", "measurements", 100ms},
        {"n.yaml", "measurements", 3s}},
       100ms,
       ""},
      {{{"M.yaml", "Measurements", 2s}}, 1s, ""},  // the kind is compared exactly
      {{{"m.yaml", "measurements", 0s}},
       std::nullopt,
       "enumeration file \"m.yaml\" of type measurements has frequency 0s: it must be above zero"},
      {{{"m.yaml", "measurements", -1s}},
       std::nullopt,
       "enumeration file \"m.yaml\" of type measurements has frequency -1s: it must be above zero"},
  };
  for (const auto& c : cases) {
    auto f = publishingFrequency({"dir", c.files});
    if (c.want) {
      ASSERT_TRUE(f.has_value()) << f.error().Text();
      EXPECT_EQ(*f, *c.want);
    } else {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(f.error().Text(), c.error);
    }
  }
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test processes that run at the same time out of each other's
    // storage.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tmx_setup_test_{}", ::getpid());
    std::filesystem::create_directories(dir_);
    storage_ = specifications::NewFileStorage(dir_.string(), &notifications_, mainScope_.token());
    // Three connections take three consecutive ports from the base, one for each of the frame
    // kinds sent below.
    cfg_.MaxConnectionID = 3;
    cfg_.UdpPortBase = testing::FreeUdpPortBase(3);
    cfg_.Enumerations.Files = {{"m.yaml", "measurements", 50ms}};
    files_ = {testing::Enumeration(testing::kEnumerationYaml)};
  }
  void TearDown() override {
    // The receiving tasks end first, so no frame reaches the handler while its own tasks are being
    // stopped. The directory goes last, when no task can still use the storage.
    udpScope_.Stop();
    udpScope_.Wait();
    mainScope_.Stop();
    mainScope_.Wait();
    std::filesystem::remove_all(dir_);
  }
  // The pipeline lives in the fixture, so that TearDown stops its tasks
  // before it is destroyed.
  std::expected<MeasurementsPipeline, SetupFailure>& setup() {
    // The arguments of emplace are evaluated before it destroys the old value, so without this
    // reset an earlier pipeline would still exist while the new one is built.
    pipeline_.reset();
    pipeline_.emplace(setupMeasurements(mainScope_, udpScope_, cfg_, notifications_, files_,
                                        outbox::NewDirectDispatcher(connection_), *storage_,
                                        parser_, *counters_, "4711"));
    return *pipeline_;
  }

  std::filesystem::path dir_;
  base::StopScope mainScope_, udpScope_;
  specifications::NotificationQueue notifications_{1};
  std::unique_ptr<specifications::FileStorage> storage_;
  config::ServiceConfig cfg_;
  enumeration_files::EnumerationFileList files_;
  std::shared_ptr<kxamqp::testing::FakeConnection> connection_ =
      std::make_shared<kxamqp::testing::FakeConnection>();
  vendor::NativeXMLDocumentParser parser_;
  std::unique_ptr<vendor::CounterSignalStore> counters_ = vendor::NewCounterSignalStore({});
  // Declared last and so destroyed first, while the storage, parser and counter store that the
  // updater was given still exist.
  std::optional<std::expected<MeasurementsPipeline, SetupFailure>> pipeline_;
};

TEST_F(SetupTest, FailuresNameTheirFatalMessage) {
  {
    // A zero period is refused before the handler or a socket is made. The valid period is put
    // back afterwards so that the next block gets past this check.
    cfg_.Enumerations.Files = {{"m.yaml", "measurements", 0s}};
    auto& p = setup();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "invalid measurements publishing frequency");
    cfg_.Enumerations.Files = {{"m.yaml", "measurements", 50ms}};
  }
  {
    // Occupies the last of the three ports (base + 2), so the first two are free and the failure
    // comes from the third. The socket may be closed right after setup() because the result is
    // already fixed by then.
    int blocker = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(cfg_.UdpPortBase + 2));
    ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    auto& p = setup();
    ::close(blocker);
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "Failed to init the UDP service");
  }
  {
    // Doubles the single enumeration file: the handler accepts exactly one, and its own error text
    // must come through behind the fatal message.
    files_.push_back(files_.front());
    auto& p = setup();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message, "Failed to initialise measurement handler");
    EXPECT_EQ(p.error().error.Text(), "expected a single enumFile");
  }
}

// The stored specification is installed before setup returns; frames sent to
// the ports reach the store; a new specification takes effect at once.
TEST_F(SetupTest, StoredSpecificationIsLiveBeforeSetupReturns) {
  logging::testing::LogCapture logs;
  ASSERT_TRUE(storage_->StoreSpecification("measurements", testing::SpecificationXml("7")));
  // Taking the notice out of the queue means that a decoder found ready after setup comes from the
  // stored document and not from this notice.
  ASSERT_TRUE(notifications_.TakeFor(1s, {}).has_value());  // nobody listens yet
  auto& p = setup();
  ASSERT_TRUE(p.has_value()) << p.error().message << ": " << p.error().error.Text();
  Handler& handler = *p->handler;
  EXPECT_TRUE(handler.IsDecoderReady());
  EXPECT_EQ(handler.frequency(), 50ms);

  testing::UdpSender sender;
  // Sends one frame to each port, all carrying the same specification version, so one call moves
  // the stored or the dropped count by three.
  auto sendAll = [&](uint16_t version) {
    sender.Send(cfg_.UdpPortBase, testing::Frame0{.version = version, .speed = 5}.Bytes());
    sender.Send(cfg_.UdpPortBase + 1, testing::Frame1(version, 1));
    sender.Send(cfg_.UdpPortBase + 2, testing::Frame2(version, 2));
  };
  auto waitFor = [](const std::function<bool()>& done) {
    return base::testing::WaitUntil(done, 5s);
  };
  sendAll(7);
  ASSERT_TRUE(waitFor([&] { return handler.framesStored() == 3; }));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return connection_->attempts() >= 1; },
                                       5s));  // published while fresh

  ASSERT_TRUE(storage_->StoreSpecification("measurements", testing::SpecificationXml("8")));
  // Logged right after the swap: the enumeration file still names version 7.
  ASSERT_TRUE(waitFor([&] {
    return logs.Count("error",
                      "measurements enumeration file test-measurements specfication upload "
                      "mismatch: '7' != '8'") == 1;
  }));
  EXPECT_EQ(logs.Count("info", "Done reloading, read 10 signals from configuration version 8"), 1u);
  // Sent after the swap has been seen in the log; earlier, these frames could still match version
  // 7 and be counted as stored.
  sendAll(7);  // built from the old specification: dropped
  sendAll(8);
  // The first round stored 3 frames and the version 8 round adds 3, giving 6; the 3 late frames of
  // version 7 are the dropped ones.
  ASSERT_TRUE(waitFor([&] { return handler.framesStored() == 6 && handler.framesDropped() == 3; }))
      << handler.framesStored() << " stored, " << handler.framesDropped() << " dropped";

  // A document that cannot be parsed takes the decoder out of service instead of leaving version 8
  // active.
  ASSERT_TRUE(storage_->StoreSpecification("measurements", "not xml"));
  ASSERT_TRUE(waitFor([&] { return !handler.IsDecoderReady(); }));
}

}  // namespace
}  // namespace tmx_orvel
