// The measurement pipeline end to end: a specification stored through the
// storage, frames sent as real datagrams to every connection's port, and
// the measurements messages taken from a real Artemis broker.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tmx_orvel/measurements_setup.h"
#include "internal/measurements/testing/fixtures.h"
#include "internal/vendor/counter_signal_store.h"
#include "libs/base/testing/wait_until.h"
#include "libs/base/timestamp.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/builders/addresses.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"

namespace {

using namespace std::chrono_literals;
namespace mt = measurements::testing;

// Looks the key up by a linear scan. An absent key gives a null value, so the caller cannot tell
// it from a key that is present with null.
base::Value mapValue(const base::Value& map, const std::string& key) {
  for (const auto& e : map.as<base::Map>()) {
    if (e.key == base::Value(key)) return e.value;
  }
  return base::Value();
}

class MeasurementsArtemisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto b = tmxtest::Artemis();
    // The skip leaves SetUp here, but TearDown still runs, which is why it checks connection_
    // before closing it.
    if (!b) GTEST_SKIP() << tmxtest::kNoArtemis;
    broker_ = *b;
    // The unique id goes into both the address and the directory, so runs side by side on one
    // broker do not see each other's messages or files.
    rsn_ = tmxtest::UniqueId();
    address_ = builders::GetMeasurementsAddress(rsn_);
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tmx_meas_e2e_{}", rsn_);
    std::filesystem::create_directories(dir_);
    // The storage reports to the same queue that the test hands to setupMeasurements; this is how
    // a stored specification gets to the running handler.
    storage_ = specifications::NewFileStorage(dir_.string(), &notifications_, mainScope_.token());
    kxamqp::Config amqp;
    amqp.Url = broker_.url;
    auto conn = kxamqp::NewAMQPConnection(mainScope_, amqp);
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    connection_ = *conn;
    cfg_.MaxConnectionID = 3;
    // Connection i is sent to at base + i, so three ports in a row have to be free.
    cfg_.UdpPortBase = mt::FreeUdpPortBase(3);
    cfg_.Enumerations.Files = {{"m.yaml", "measurements", 100ms}};
    files_ = {mt::Enumeration(mt::kEnumerationYaml)};
  }
  void TearDown() override {
    // Assigning an empty jthread asks the old one to stop and joins it, so no frame is sent once
    // the teardown goes on.
    sender_ = std::jthread();
    // Both scopes are stopped and waited for before the connection is closed and the pipeline
    // destroyed, so that work running in them does not use either afterwards.
    udpScope_.Stop();
    udpScope_.Wait();
    mainScope_.Stop();
    mainScope_.Wait();
    if (connection_) (void)connection_->Close();
    pipeline_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Sends one frame per connection every 20 ms with the versions in versions_.
  void startSending() {
    sender_ = std::jthread([this](std::stop_token stop) {
      mt::UdpSender udp;
      uint16_t n = 0;
      while (!stop.stop_requested()) {
        // The counter changes the speed in each round and wraps after 65535, so the test can check
        // the type of that field but not its exact value.
        ++n;
        udp.Send(cfg_.UdpPortBase, mt::Frame0{.version = versions_[0],
                                              .speed = n,
                                              .cabActive = true,
                                              .doorLeft = false,
                                              .mode = 4,
                                              .temp = 2.5f}
                                       .Bytes());
        udp.Send(cfg_.UdpPortBase + 1, mt::Frame1(versions_[1], -7));
        udp.Send(cfg_.UdpPortBase + 2, mt::Frame2(versions_[2], 4000000000u));
        std::this_thread::sleep_for(20ms);  // the sending pace, not a wait
      }
    });
  }
  // Three separate atomic stores: the sender may run between them, so one round of frames can mix
  // old and new versions.
  void setVersions(uint16_t a, uint16_t b, uint16_t c) {
    versions_[0] = a;
    versions_[1] = b;
    versions_[2] = c;
  }
  // Drops what has arrived, then true when nothing arrives within `quiet`.
  static bool staysQuiet(tmxtest::AmqpTestReceiver& rx, std::chrono::milliseconds quiet) {
    // Without the drain, a message queued before the call would count as new traffic. At one
    // message every 100 ms, a quiet of 400 ms means that about four ticks in a row sent nothing.
    rx.Drain();
    return !rx.Receive(quiet).has_value();
  }

  tmxtest::Broker broker_;
  std::string rsn_, address_;
  std::filesystem::path dir_;
  base::StopScope mainScope_, udpScope_;
  specifications::NotificationQueue notifications_{1};
  std::unique_ptr<specifications::FileStorage> storage_;
  std::shared_ptr<kxamqp::Connection> connection_;
  config::ServiceConfig cfg_;
  enumeration_files::EnumerationFileList files_;
  vendor::NativeXMLDocumentParser parser_;
  std::unique_ptr<vendor::CounterSignalStore> counters_ = vendor::NewCounterSignalStore({});
  // Filled by the test, not by SetUp, so that the receiver can be open first. The optional also
  // lets TearDown destroy the pipeline at a chosen point, after the scopes have ended.
  std::optional<std::expected<tmx_orvel::MeasurementsPipeline, tmx_orvel::SetupFailure>> pipeline_;
  std::atomic<uint16_t> versions_[3] = {7, 7, 7};
  std::jthread sender_;
};

TEST_F(MeasurementsArtemisTest, FramesToBrokerWithLiveSpecificationChanges) {
  // Open before the pipeline exists, so that the very first message, sequence 1, is seen.
  auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker_.url, .address = address_});
  ASSERT_TRUE(rx.has_value()) << rx.error().Text();
  pipeline_.emplace(tmx_orvel::setupMeasurements(mainScope_, udpScope_, cfg_, notifications_,
                                                 files_, outbox::NewDirectDispatcher(connection_),
                                                 *storage_, parser_, *counters_, rsn_));
  // The arrow reaches through the optional, so this asks the expected inside whether the setup
  // succeeded.
  ASSERT_TRUE(pipeline_->has_value()) << (*pipeline_).error().message;
  measurements::Handler& handler = *(*pipeline_)->handler;
  EXPECT_FALSE(handler.IsDecoderReady());  // nothing stored yet

  startSending();
  ASSERT_TRUE(staysQuiet(**rx, 600ms));  // frames without a decoder are dropped
  ASSERT_TRUE(storage_->StoreSpecification("measurements", mt::SpecificationXml("7")));

  // The first message: sequence 1 and the layout of the enumeration file.
  auto m = (*rx)->Receive(10s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->decodeError, "");
  EXPECT_EQ(m->to, address_);
  EXPECT_EQ(m->subject, address_);
  EXPECT_FALSE(m->durable);
  EXPECT_EQ(m->priority, 4);
  // Three days: 3 * 24 * 3600 * 1000 ms.
  EXPECT_EQ(m->ttlMs, 259200000);
  EXPECT_EQ(m->messageAnnotations, 0u);
  // The whole map is compared, so an extra property fails the test just as a missing one or a
  // wrong type does.
  const std::map<std::string, proton::type_id> wantTypes = {{"x-generated-by", proton::STRING},
                                                            {"sequence", proton::LONG},
                                                            {"designation", proton::USHORT}};
  EXPECT_EQ(m->propertyTypes, wantTypes);
  EXPECT_EQ(m->properties.at("x-generated-by"), base::Value("tmx_orvel"));
  // The ticks that passed without a decoder used up no number.
  EXPECT_EQ(m->properties.at("sequence"), base::Value(int64_t{1}));
  EXPECT_EQ(m->properties.at("designation"), base::Value(builders::Designation(rsn_)));
  ASSERT_EQ(m->bodyType, proton::LIST);
  ASSERT_EQ(m->body.as<base::List>().size(), 1u);
  const base::Value& map = m->body.as<base::List>()[0];
  EXPECT_EQ(map.as<base::Map>().size(), 3u);
  EXPECT_EQ(mapValue(map, "enumeration"), base::Value("test-measurements"));
  // The body's time text and the message's creation time must be the same instant, to the
  // millisecond.
  EXPECT_EQ(mapValue(map, "created"),
            base::Value(base::FormatUTCMillis(std::chrono::system_clock::time_point(
                std::chrono::milliseconds(m->creationTimeMs)))));
  const base::List values = mapValue(map, "measurements").as<base::List>();
  ASSERT_EQ(values.size(), 8u);
  EXPECT_TRUE(values[0].is<uint16_t>());  // Speed: the running frame number
  EXPECT_EQ(values[1], base::Value(2.5f));
  EXPECT_EQ(values[2], base::Value(uint8_t{4}));
  EXPECT_EQ(values[3], base::Value(int16_t{-7}));
  // Above 2147483647, the largest signed 32-bit value, so a signed conversion on the way would
  // show.
  EXPECT_EQ(values[4], base::Value(uint32_t{4000000000u}));
  EXPECT_EQ(values[5], base::Value());               // never received: null
  // The two flags share one byte filled from the top bit: 0x80 is 1000 0000.
  EXPECT_EQ(values[6], base::Value(uint8_t{0x80}));  // CabActive set, DoorLeft clear
  EXPECT_EQ(values[7], base::Value(uint16_t{7}));

  auto next = (*rx)->Receive(5s);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->properties.at("sequence"), base::Value(int64_t{2}));

  // Connection 2 sends frames of another version: its values go stale and
  // the stream stops; good frames resume it with the next number.
  setVersions(7, 7, 9);
  // Messages may still come until the old values count as stale. Each try drops them and listens
  // again, until one window of 400 ms stays empty.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return staysQuiet(**rx, 400ms); }, 10s));
  // Read only once the stream is quiet, as it would otherwise move on. It is the number the next
  // message will take, so the resumed message is expected to carry exactly this value, not one
  // more.
  const int64_t sentBefore = handler.sequenceNumber();
  setVersions(7, 7, 7);
  auto resumed = (*rx)->Receive(5s);
  ASSERT_TRUE(resumed.has_value());
  EXPECT_EQ(resumed->properties.at("sequence"), base::Value(sentBefore));

  // A new specification takes effect while frames flow.
  ASSERT_TRUE(storage_->StoreSpecification("measurements", mt::SpecificationXml("8")));
  // The frames must still be of version 7 here: the silence then shows that the new specification
  // is in use. Had the versions changed first, the old decoder refusing version 8 could cause the
  // same silence.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return staysQuiet(**rx, 400ms); },
                                       10s));  // version 7 frames refused
  setVersions(8, 8, 8);
  auto afterUpdate = (*rx)->Receive(5s);
  ASSERT_TRUE(afterUpdate.has_value());
  // Index 7 held 7 under the first specification and now follows the new version.
  EXPECT_EQ(mapValue(afterUpdate->body.as<base::List>()[0], "measurements").as<base::List>()[7],
            base::Value(uint16_t{8}));

  // A broken specification makes the handler not ready: nothing more is sent.
  ASSERT_TRUE(storage_->StoreSpecification("measurements", "<Config version="));
  // The storage accepts the broken text, so the failure shows only at the handler, some time
  // later. Frames of version 8 keep flowing meanwhile, so the silence checked next does not come
  // from a lack of input.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !handler.IsDecoderReady(); }, 5s));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return staysQuiet(**rx, 400ms); }, 10s));
}

}  // namespace
