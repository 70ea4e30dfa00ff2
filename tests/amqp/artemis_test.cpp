// The AMQP connection against a real Artemis broker (scripts/brokers.sh):
// message sections and types on the wire, link attach options, TLS and the
// key log, send time-outs and refused links. The cases that hold for every
// broker (SASL, a broker killed and started again) are in
// broker_table_test.cpp.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "libs/base/testing/time_scale.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/kxamqp/tls_keylog.h"
#include "tests/support/amqp_link_recorder.h"
#include "tests/support/amqp_test_receiver.h"
#include "tests/support/amqp_test_util.h"
#include "tests/support/broker_env.h"
#include "tests/support/broker_test.h"
#include "tests/support/tcp_proxy.h"

namespace {

using namespace std::chrono_literals;
using kxamqp::CallContext;
using kxamqp::Config;
using tmxtest::TestConnection;

class ArtemisTest : public tmxtest::BrokerTest {
 protected:
  ArtemisTest() : BrokerTest(tmxtest::BrokerKind::kArtemis) {}
  std::unique_ptr<tmxtest::AmqpTestReceiver> receiver(const std::string& address) {
    auto rx = tmxtest::AmqpTestReceiver::Open({.url = broker_.url, .address = address});
    EXPECT_TRUE(rx.has_value()) << rx.error().Text();
    return rx ? std::move(*rx) : nullptr;
  }
};

TEST_F(ArtemisTest, EverySetterArrivesWithExactSectionsAndTypes) {
  std::string address =
      fmt::format("pubsub/tavi/toshore/{}/tmx/measurements.v1", tmxtest::UniqueId());
  auto rx = receiver(address);
  ASSERT_TRUE(rx);
  TestConnection conn(anonymous());
  ASSERT_TRUE(conn.ok());

  base::Uuid uuid;
  for (int i = 0; i < 16; ++i) uuid.bytes[i] = static_cast<uint8_t>(0xa0 + i);
  // clang-format off
  base::Value body = base::List{
      base::Map{{"name", "value"}, {uint16_t{2}, base::List{int8_t{-1}, base::Value()}}},
      true, uint8_t{200}, uint16_t{65000}, uint32_t{4000000000u}, uint64_t{18000000000000000000ull},
      int8_t{-100}, int16_t{-30000}, int32_t{-2000000000}, int64_t{-9000000000000000000ll},
      1.5f, -2.25, "text", base::Bytes{0, 1, 255}, uuid, base::Value(),
  };
  // clang-format on
  auto created = std::chrono::system_clock::time_point(1765000000123ms);
  auto message = kxamqp::NewMessageBuilder()
                     .WithTo(address)
                     .WithSubject(address)
                     .WithCreationTimestamp(created)
                     .WithTTL(90s)
                     .WithPriority(7)
                     .WithDurability(true)
                     .WithProperty("x-generated-by", "tmx_orvel")
                     .WithProperty("sequence", int64_t{42})
                     .WithProperty("designation", uint16_t{4711})
                     .WithProperty("tmx-message-type", "event")
                     .WithProperty("flag", false)
                     .WithProperty("small", uint8_t{3})
                     .WithProperty("ratio", 0.5)
                     .WithPayload(body)
                     .Build();
  ASSERT_TRUE(message.has_value());
  auto opts = tmxtest::UnsettledOptions("zel-tmx-orvel-measurements");
  auto sent = conn->SendWithOpts(CallContext::Background(), "zel-tmx-orvel-measurements", address,
                                 std::move(*message), &opts);
  ASSERT_TRUE(sent.has_value()) << sent.error().Text();

  auto m = rx->Receive(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->decodeError, "");
  EXPECT_TRUE(m->durable);
  EXPECT_EQ(m->priority, 7);
  EXPECT_EQ(m->ttlMs, 90000);
  EXPECT_EQ(m->to, address);
  EXPECT_EQ(m->subject, address);
  EXPECT_EQ(m->creationTimeMs, 1765000000123);
  EXPECT_EQ(m->contentType, "");
  EXPECT_EQ(m->correlationIdType, proton::NULL_TYPE);  // no trace propagator
  EXPECT_EQ(m->bodyType, proton::LIST);
  EXPECT_EQ(m->body, body);
  const std::map<std::string, proton::type_id> wantTypes = {
      {"x-generated-by", proton::STRING}, {"sequence", proton::LONG},
      {"designation", proton::USHORT},    {"tmx-message-type", proton::STRING},
      {"flag", proton::BOOLEAN},          {"small", proton::UBYTE},
      {"ratio", proton::DOUBLE},
  };
  EXPECT_EQ(m->propertyTypes, wantTypes);
  EXPECT_EQ(m->properties.at("sequence"), base::Value(int64_t{42}));
  EXPECT_EQ(m->properties.at("designation"), base::Value(uint16_t{4711}));
}

TEST_F(ArtemisTest, MapPayloadTravelsAsListOfOneMapAndDefaultsApply) {
  std::string address = fmt::format("pubsub/tavi/toshore/{}/tmx/events.v1", tmxtest::UniqueId());
  auto rx = receiver(address);
  ASSERT_TRUE(rx);
  TestConnection conn(anonymous());
  base::Value map = base::Map{{"eventId", uint32_t{17}}, {"state", "opened"}};
  auto message = kxamqp::NewMessageBuilder()
                     .WithTo(address)
                     .WithSubject(address)
                     .WithPriority(4)
                     .WithPayload(map)
                     .Build();
  ASSERT_TRUE(message.has_value());
  ASSERT_TRUE(conn->SendWithOpts(CallContext::Background(), "zel-tmx-orvel-events", address,
                                 std::move(*message), nullptr));
  auto m = rx->Receive(5s);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->body, base::Value(base::List{map}));
  EXPECT_EQ(m->priority, 4);  // the AMQP default, omitted on the wire
  EXPECT_FALSE(m->durable);
  EXPECT_EQ(m->messageAnnotations, 0u);
  EXPECT_TRUE(m->properties.empty());
}

TEST_F(ArtemisTest, OneLinkPerNameWhateverTheAddress) {
  std::string first = fmt::format("tmx.first.{}", tmxtest::UniqueId());
  std::string second = fmt::format("tmx.second.{}", tmxtest::UniqueId());
  auto rx = receiver(first);
  ASSERT_TRUE(rx);
  TestConnection conn(anonymous());
  ASSERT_TRUE(conn->SendWithOpts(CallContext::Background(), "shared", first,
                                 tmxtest::SimpleMessage(first), nullptr));
  ASSERT_TRUE(conn->SendWithOpts(CallContext::Background(), "shared", second,
                                 tmxtest::SimpleMessage(second), nullptr));
  auto a = rx->Receive(5s);
  auto b = rx->Receive(5s);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->to, second);  // sent to the second address, travelled over the first link
}

// Threads of this process right now.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// The background reader is one task in the connection's stop scope for the
// connection's whole life: rebuilding the connection adds no thread, and once
// the scope has stopped no reader is left, although the connection is open.
TEST_F(ArtemisTest, OneBackgroundReaderInTheConnectionsScope) {
  const std::string address = fmt::format("tmx.reader.{}", tmxtest::UniqueId());
  // A sanitizer's runtime starts a thread of its own with the process's first
  // thread; have it start before the count.
  std::thread([] {}).join();
  const size_t before = threadCount();
  base::StopScope scope;
  auto conn = kxamqp::NewAMQPConnection(scope, anonymous());
  ASSERT_TRUE(conn.has_value());
  auto* amqp = dynamic_cast<kxamqp::AMQPConnection*>(conn->get());
  ASSERT_NE(amqp, nullptr);
  ASSERT_TRUE((*conn)->IsOperational());
  const size_t running = threadCount();
  for (int i = 0; i < 5; ++i) {
    auto rebuilt = amqp->TEST_Reconnect();
    ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().Text();
    auto sent = (*conn)->SendWithOpts(CallContext::Background(), "reader", address,
                                      tmxtest::SimpleMessage(address), nullptr);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }
  EXPECT_EQ(threadCount(), running);
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(threadCount(), before);
  EXPECT_TRUE((*conn)->Close().has_value());
}

// Tasks that miss the sender cache at the same moment must not each attach
// a link of the same name: a broker takes the name from the earlier link and
// leaves its deliveries unsettled.
TEST(LinkAttach, ConcurrentFirstSendsOfOneNameAttachOneLink) {
  auto recorder = tmxtest::AmqpLinkRecorder::Start();
  ASSERT_TRUE(recorder.has_value()) << recorder.error().Text();
  Config config;
  config.Url = fmt::format("amqp://localhost:{}", (*recorder)->port());
  TestConnection conn(config);
  const std::string address = "tmx.race";
  const auto opts = tmxtest::UnsettledOptions("zel-tmx-orvel-race");
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> tasks;
    tasks.reserve(8);
    for (int i = 0; i < 8; ++i) {
      tasks.emplace_back([&] {
        if (!conn->SendWithOpts(CallContext::Background(), "raced", address,
                                tmxtest::SimpleMessage(address), &opts)) {
          ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  int attached = 0, messages = 0;
  for (const auto& link : (*recorder)->Links()) {
    if (link.name != "zel-tmx-orvel-race") continue;
    ++attached;
    messages += link.messages;
  }
  EXPECT_EQ(attached, 1);
  EXPECT_EQ(messages, 8);
}

// The receiving side's view of the links: the "topic" source capability for
// pubsub addresses only, and the terminus durabilities from the options.
TEST(LinkAttach, CapabilityAndDurabilityAsTheReceiverSeesThem) {
  auto recorder = tmxtest::AmqpLinkRecorder::Start();
  ASSERT_TRUE(recorder.has_value()) << recorder.error().Text();
  Config config;
  config.Url = fmt::format("amqp://localhost:{}", (*recorder)->port());
  config.Identifier = "tmx-orvel-4711";
  TestConnection conn(config);
  auto opts = tmxtest::UnsettledOptions("zel-tmx-orvel-counters");
  std::string pubsub = "pubsub/tavi/toshore/4711/tmx/counters.v1";
  ASSERT_TRUE(conn->SendWithOpts(CallContext::Background(), "counters", pubsub,
                                 tmxtest::SimpleMessage(pubsub), &opts));
  // The caller's options are not changed.
  EXPECT_TRUE(opts.Capabilities.empty());
  ASSERT_TRUE(conn->SendWithOpts(CallContext::Background(), "plain", "queue/x",
                                 tmxtest::SimpleMessage("queue/x"), nullptr));
  auto links = (*recorder)->Links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].containerId, "tmx-orvel-4711");
  EXPECT_EQ(links[0].name, "zel-tmx-orvel-counters");
  EXPECT_EQ(links[0].sourceCapabilities, std::vector<std::string>{"topic"});
  EXPECT_EQ(links[0].targetDurability, 2);
  // The attach frame as it went on the wire.
  bool seen = false;
  for (const auto& frame : tmxtest::AmqpLinkRecorder::SentAttachFrames()) {
    if (frame.find("name=\"zel-tmx-orvel-counters\"") == std::string::npos ||
        frame.find("role=false") == std::string::npos)
      continue;
    seen = true;
    EXPECT_NE(frame.find("source=@source(40) [durable=0x2"), std::string::npos) << frame;
    EXPECT_NE(frame.find("capabilities=@<symbol>[:topic]]"), std::string::npos) << frame;
    EXPECT_NE(frame.find("target=@target(41) [address=\"" + pubsub + "\", durable=0x2"),
              std::string::npos)
        << frame;
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(links[0].targetAddress, pubsub);
  EXPECT_EQ(links[0].messages, 1);
  EXPECT_TRUE(links[1].sourceCapabilities.empty());
  EXPECT_EQ(links[1].targetDurability, 0);
  EXPECT_EQ(links[1].targetAddress, "queue/x");
}

TEST_F(ArtemisTest, TlsVerifiesTheHostName) {
  ASSERT_FALSE(broker_.amqpsUrl.empty());
  {
    Config config;
    config.Url = broker_.amqpsUrl;  // localhost: the name in the certificate
    TestConnection conn(config);
    auto sent = conn->SendWithOpts(CallContext::Background(), "n", "tmx.tls",
                                   tmxtest::SimpleMessage("tmx.tls"), nullptr);
    EXPECT_TRUE(sent.has_value()) << sent.error().Text();
  }
  {
    Config config;
    std::string port = broker_.amqpsUrl.substr(broker_.amqpsUrl.rfind(':') + 1);
    config.Url = "amqps://127.0.0.1:" + port;  // not the name in the certificate
    TestConnection conn(config);
    EXPECT_FALSE(conn->IsOperational().has_value());
  }
}

// TLS files of the connection's own: the process trusts no test CA here, so
// only the configured CA file can verify the broker.
class OwnTlsTest : public ArtemisTest {
 protected:
  void SetUp() override {
    ArtemisTest::SetUp();
    if (IsSkipped()) return;
    pki_ = tmxtest::TestTlsFiles();
    if (pki_.artemisMutualUrl.empty() || pki_.clientCertFile.empty()) {
      GTEST_SKIP() << "TMX_ARTEMIS_MTLS_URL not set (restart the brokers with scripts/brokers.sh)";
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe): no other thread of the test runs here
    ::unsetenv("SSL_CERT_FILE");
  }
  void TearDown() override { tmxtest::TrustTestCa(); }
  Config tls(std::string url, kxamqp::TlsConfig files) const {
    Config config;
    config.Url = std::move(url);
    config.TLS = std::move(files);
    EXPECT_TRUE(config.Validate().has_value());
    return config;
  }
  base::Status send(TestConnection& conn) {
    return conn->SendWithOpts(CallContext::Background(), "n", "tmx.owntls",
                              tmxtest::SimpleMessage("tmx.owntls"), nullptr);
  }
  // The error of one dial with `config`.
  std::string dialError(const Config& config) {
    auto conn = kxamqp::ClientConnection::Dial(CallContext::Background().WithTimeout(5s),
                                               kxamqp::DialOptions{config.Url, {}, config.TLS});
    return conn ? std::string() : conn.error().Text();
  }
  tmxtest::TestPki pki_;
};

TEST_F(OwnTlsTest, PrivateCaAndClientCertificate) {
  {
    TestConnection conn(tls(broker_.amqpsUrl, {pki_.caFile, "", ""}));
    auto sent = send(conn);
    EXPECT_TRUE(sent.has_value()) << sent.error().Text();
  }
  {
    TestConnection conn(
        tls(pki_.artemisMutualUrl, {pki_.caFile, pki_.clientCertFile, pki_.clientKeyFile}));
    auto sent = send(conn);
    EXPECT_TRUE(sent.has_value()) << sent.error().Text();
  }
  // The acceptor that requires a client certificate refuses a client without one.
  EXPECT_NE(dialError(tls(pki_.artemisMutualUrl, {pki_.caFile, "", ""})), "");
}

// (The system store is not a case here: Proton keeps its default TLS
// settings per process, and other tests of this process trust the test CA.)
TEST_F(OwnTlsTest, AnUntrustedBrokerCertificateIsNamedSo) {
  const std::string error = dialError(tls(broker_.amqpsUrl, {pki_.otherCaFile, "", ""}));
  EXPECT_TRUE(error.starts_with("the broker's certificate is not trusted: ")) << error;
  EXPECT_NE(error.find("certificate verify failed"), std::string::npos) << error;
}

TEST_F(ArtemisTest, TlsKeyLogOnlyInDebugModeAndOwnerOnly) {
  const std::filesystem::path path = kxamqp::kTlsKeyLogPath;
  std::filesystem::remove(path);
  {
    Config config;
    config.Url = broker_.amqpsUrl;
    TestConnection conn(config);
    ASSERT_TRUE(conn->IsOperational().has_value());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    Config config;
    config.Url = broker_.amqpsUrl;
    config.DebugTLS = true;
    TestConnection conn(config);
    ASSERT_TRUE(conn->IsOperational().has_value());
  }
  kxamqp::TEST_DisableTlsKeyLog();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const char* label :
       {"CLIENT_HANDSHAKE_TRAFFIC_SECRET ", "SERVER_HANDSHAKE_TRAFFIC_SECRET ",
        "CLIENT_TRAFFIC_SECRET_0 ", "SERVER_TRAFFIC_SECRET_0 ", "EXPORTER_SECRET "}) {
    EXPECT_NE(text.find(label), std::string::npos) << label << "\n" << text;
  }
  // A symbolic link in its place is never followed.
  std::filesystem::remove(path);
  std::filesystem::create_symlink("/dev/null", path);
  Config config;
  config.Url = broker_.amqpsUrl;
  config.DebugTLS = true;
  base::StopScope scope;
  auto conn = kxamqp::NewAMQPConnection(scope, config);
  ASSERT_FALSE(conn.has_value());
  EXPECT_EQ(conn.error().Text(), "tsldebug configuration failed");
  std::filesystem::remove(path);
}

class FrozenBrokerTest : public ArtemisTest {
 protected:
  void SetUp() override {
    ArtemisTest::SetUp();
    if (IsSkipped()) return;
    auto proxy = tmxtest::TcpProxy::Start(port());
    ASSERT_TRUE(proxy.has_value());
    proxy_ = std::move(*proxy);
    address_ = fmt::format("tmx.frozen.{}", tmxtest::UniqueId());
  }
  Config viaProxy(int64_t maxTimeouts) const {
    Config config;
    config.Url = fmt::format("amqp://localhost:{}", proxy_->port());
    config.SendTimeout = 300ms;
    config.MaxTimeoutsUntilReconnect = maxTimeouts;
    return config;
  }
  base::Status send(TestConnection& conn, const CallContext& ctx = CallContext::Background()) {
    return conn->SendWithOpts(ctx, "n", address_, tmxtest::SimpleMessage(address_), nullptr);
  }
  std::unique_ptr<tmxtest::TcpProxy> proxy_;
  std::string address_;
};

TEST_F(FrozenBrokerTest, TheNthTimeoutInARowBreaksTheConnection) {
  TestConnection conn(viaProxy(3));
  ASSERT_TRUE(send(conn).has_value());
  proxy_->Freeze(true);
  for (int i = 0; i < 2; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto sent = send(conn);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s * base::testing::TimeScale());
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(sent.error().Is(kxamqp::ErrSend));
    EXPECT_TRUE(sent.error().Is(kxamqp::ErrDeadlineExceeded));
    EXPECT_FALSE(sent.error().Is(kxamqp::ErrMaxTimeoutsHit));
    EXPECT_EQ(sent.error().Text(),
              "failed to send amqp message on address: send context deadline exceeded");
    EXPECT_TRUE(conn->IsOperational().has_value());
  }
  auto third = send(conn);
  ASSERT_FALSE(third.has_value());
  EXPECT_TRUE(third.error().Is(kxamqp::ErrMaxTimeoutsHit));
  EXPECT_EQ(
      third.error().Text(),
      "failed to send amqp message on address: send max timeouts hit: context deadline exceeded");
  auto next = send(conn);
  ASSERT_FALSE(next.has_value());
  EXPECT_TRUE(next.error().SameAs(kxamqp::ErrNoConnection));

  // Once the broker answers again, the reconnection task rebuilds everything.
  proxy_->Freeze(false);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return conn->IsOperational().has_value(); }, 15s));
  EXPECT_TRUE(send(conn).has_value());
}

TEST_F(FrozenBrokerTest, ASuccessfulSendResetsTheCount) {
  TestConnection conn(viaProxy(3));
  ASSERT_TRUE(send(conn).has_value());
  for (int round = 0; round < 2; ++round) {
    proxy_->Freeze(true);
    EXPECT_FALSE(send(conn).has_value());
    EXPECT_FALSE(send(conn).has_value());
    proxy_->Freeze(false);
    auto sent = send(conn);
    ASSERT_TRUE(sent.has_value()) << sent.error().Text();
  }
  EXPECT_TRUE(conn->IsOperational().has_value());
}

TEST_F(FrozenBrokerTest, ZeroMaxTimeoutsNeverBreaksAndCancellationNeverCounts) {
  TestConnection conn(viaProxy(0));
  ASSERT_TRUE(send(conn).has_value());
  proxy_->Freeze(true);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(send(conn).error().Is(kxamqp::ErrDeadlineExceeded));
  EXPECT_TRUE(conn->IsOperational().has_value());

  std::stop_source cancelled;
  cancelled.request_stop();
  auto sent = send(conn, CallContext{cancelled.get_token(), std::nullopt});
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(kxamqp::ErrSend));
  EXPECT_TRUE(sent.error().Is(kxamqp::ErrCanceled));
  EXPECT_FALSE(sent.error().Is(kxamqp::ErrAMQPError));
  EXPECT_TRUE(conn->IsOperational().has_value());
}

// A send that times out after its message left is an unknown outcome: the
// broker takes the message once it answers again. One that times out before
// anything left (its link never attached) is an ordinary time-out.
TEST_F(FrozenBrokerTest, ATimeOutAfterTheMessageLeftIsAnUnknownOutcome) {
  auto rx = receiver(address_);
  ASSERT_TRUE(rx);
  TestConnection conn(viaProxy(0));
  ASSERT_TRUE(send(conn).has_value());
  proxy_->Freeze(true);
  auto late = conn->SendWithOpts(CallContext::Background(), "n", address_,
                                 tmxtest::SimpleMessage(address_, base::Value("late")), nullptr);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().Is(kxamqp::ErrOutcomeUnknown));
  EXPECT_TRUE(late.error().Is(kxamqp::ErrDeadlineExceeded));
  EXPECT_TRUE(late.error().Is(kxamqp::ErrSend));
  EXPECT_EQ(late.error().Text(),
            "failed to send amqp message on address: send context deadline exceeded");

  auto unattached =
      conn->SendWithOpts(CallContext::Background().WithTimeout(300ms), "other", address_,
                         tmxtest::SimpleMessage(address_, base::Value("never")), nullptr);
  ASSERT_FALSE(unattached.has_value());
  EXPECT_TRUE(unattached.error().Is(kxamqp::ErrDeadlineExceeded));
  EXPECT_FALSE(unattached.error().Is(kxamqp::ErrOutcomeUnknown));

  proxy_->Freeze(false);
  auto first = rx->Receive(5s);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, base::Value(base::List{base::Value("x")}));
  auto second = rx->Receive(10s);
  ASSERT_TRUE(second.has_value()) << "the timed-out message reaches the broker";
  EXPECT_EQ(second->body, base::Value(base::List{base::Value("late")}));
  EXPECT_FALSE(rx->Receive(1s).has_value());
}

// A named link whose attach timed out while the broker was frozen may still
// be held by the broker once it is back, which then refuses ("link name
// already attached") or never answers a new attach of that name on the same
// connection: an attach on its way when the broker came back timed out, and
// so did every later one. The time-out breaks the connection instead, and
// the link attaches on the new one.
TEST_F(FrozenBrokerTest, ALinkWhoseAttachTimedOutAttachesOnceTheBrokerIsBack) {
  TestConnection conn(viaProxy(0));
  ASSERT_TRUE(send(conn).has_value());
  const kxamqp::SenderOptions named =
      kxamqp::UnsettledSenderOptions("tmx-frozen-" + tmxtest::UniqueId());
  auto sendNamed = [&](base::Duration timeout) {
    return conn->SendWithOpts(CallContext::Background().WithTimeout(timeout), named.Name, address_,
                              tmxtest::SimpleMessage(address_), &named);
  };
  proxy_->Freeze(true);
  auto first = sendNamed(300ms);
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(first.error().Is(kxamqp::ErrDeadlineExceeded)) << first.error().Text();
  EXPECT_FALSE(conn->IsOperational().has_value());
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(sendNamed(300ms).has_value());
  // The next attempt is under way when the broker comes back.
  std::jthread unfreeze([&] {
    base::SleepFor({}, 200ms);
    proxy_->Freeze(false);
  });
  auto during = sendNamed(5s);
  if (!during.has_value()) {
    EXPECT_FALSE(during.error().Is(kxamqp::ErrDeadlineExceeded)) << during.error().Text();
  }
  unfreeze.join();
  base::Status last = base::Fail("not sent");
  EXPECT_TRUE(base::testing::WaitUntil([&] { return (last = sendNamed(1s)).has_value(); }, 20s))
      << last.error().Text();
  EXPECT_TRUE(send(conn).has_value());
}

TEST_F(FrozenBrokerTest, CloseReturnsPromptlyWhileTheBrokerIsFrozen) {
  base::StopScope scope;
  auto conn = kxamqp::NewAMQPConnection(scope, viaProxy(0));
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE((*conn)->SendWithOpts(CallContext::Background(), "n", address_,
                                    tmxtest::SimpleMessage(address_), nullptr));
  proxy_->Freeze(true);
  scope.Stop();
  scope.Wait();
  auto start = std::chrono::steady_clock::now();
  (void)(*conn)->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s * base::testing::TimeScale());
}

TEST_F(ArtemisTest, RefusedLinkFailsWithTheBrokersTextAndTheConnectionRecovers) {
  TestConnection conn(anonymous());
  ASSERT_TRUE(conn->IsOperational().has_value());
  std::string refused = fmt::format("refused.{}", tmxtest::UniqueId());
  auto sent = conn->SendWithOpts(CallContext::Background(), "r", refused,
                                 tmxtest::SimpleMessage(refused), nullptr);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().Is(kxamqp::ErrSend));
  EXPECT_TRUE(sent.error().Is(kxamqp::ErrAMQPError));
  EXPECT_TRUE(sent.error().Text().starts_with(
      "failed to send amqp message on address: getOrCreateSender amqp error detected: "))
      << sent.error().Text();
  EXPECT_NE(sent.error().Text().find("AMQ"), std::string::npos) << sent.error().Text();
  EXPECT_TRUE(base::testing::WaitUntil([&] { return conn->IsOperational().has_value(); }, 3s));
  std::string fine = fmt::format("tmx.fine.{}", tmxtest::UniqueId());
  EXPECT_TRUE(conn->SendWithOpts(CallContext::Background(), "r", fine, tmxtest::SimpleMessage(fine),
                                 nullptr));
}

// A broker that rejects one delivery (its address is full) fails that
// message alone: the connection stays, and a send to another address in
// flight at the same time is accepted.
TEST_F(ArtemisTest, ARejectedDeliveryFailsAloneAndTheConnectionStays) {
  TestConnection conn(anonymous());
  ASSERT_TRUE(conn->IsOperational().has_value());
  const std::string full = fmt::format("full.{}", tmxtest::UniqueId());
  const std::string fine = fmt::format("tmx.fine.{}", tmxtest::UniqueId());
  auto sendTo = [&](const std::string& address) {
    return conn->SendWithOpts(CallContext::Background().WithTimeout(10s), address, address,
                              tmxtest::SimpleMessage(address), nullptr);
  };
  // The broker takes a message or so before it counts the address full.
  int taken = 0;
  while (taken < 10 && sendTo(full).has_value()) ++taken;
  ASSERT_LT(taken, 10) << "the address never filled";
  for (int i = 0; i < 3; ++i) {
    base::Status other;
    std::jthread beside([&] { other = sendTo(fine); });
    auto refused = sendTo(full);
    beside.join();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().Is(kxamqp::ErrDeliveryRefused)) << refused.error().Text();
    EXPECT_FALSE(refused.error().Is(kxamqp::ErrAMQPError)) << refused.error().Text();
    EXPECT_TRUE(refused.error().Text().starts_with(
        "failed to send amqp message on address: send message rejected by the broker: "
        "amqp:resource-limit-exceeded"))
        << refused.error().Text();
    EXPECT_TRUE(other.has_value()) << other.error().Text();
    EXPECT_TRUE(conn->IsOperational().has_value());
  }
}

}  // namespace
