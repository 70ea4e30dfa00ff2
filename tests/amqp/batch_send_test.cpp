// SendBatch of the AMQP connection against the in-process peer
// (AmqpLinkRecorder): several messages in flight on one link, each
// classified as SendWithOpts classifies it. No broker needed.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "libs/base/stop_scope.h"
#include "libs/base/testing/test_clock.h"
#include "libs/kxamqp/amqp_connection.h"
#include "libs/kxamqp/message_builder.h"
#include "libs/logging/testing/log_capture.h"
#include "tests/support/amqp_link_recorder.h"
#include "tests/support/amqp_test_util.h"

namespace kxamqp {
namespace {

using namespace std::chrono_literals;
using logging::testing::LogCapture;

const logging::testing::LogCaptureOptions kDebugText{.level = "debug", .format = "text"};

// Message `sequence` of a run; `action` tells the peer what to do with it
// ("reject", "close"; empty: accept).
Message runMessage(int64_t sequence, const std::string& action = "") {
  auto builder = NewMessageBuilder();
  builder.WithTo("tmx.batch").WithSubject("tmx.batch").WithProperty("sequence", sequence);
  if (!action.empty()) builder.WithProperty("peer-action", action);
  return *builder.WithPayload("x").Build();
}

// A run of `count` messages; message `at` (if any) carries `action`.
std::vector<Message> run(int64_t count, int64_t at = -1, const std::string& action = "") {
  std::vector<Message> out;
  for (int64_t i = 0; i < count; ++i) out.push_back(runMessage(i, i == at ? action : ""));
  return out;
}

class BatchSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto peer = tmxtest::AmqpLinkRecorder::Start();
    ASSERT_TRUE(peer.has_value()) << peer.error().Text();
    peer_ = std::move(*peer);
    Config config;
    config.Url = fmt::format("amqp://localhost:{}", peer_->port());
    // On the test clock: a lost connection stays down until the test moves
    // the clock.
    auto conn = NewAMQPConnection(scope_, config, {.clock = &clock_});
    ASSERT_TRUE(conn.has_value()) << conn.error().Text();
    conn_ = *conn;
    ASSERT_TRUE(conn_->IsOperational().has_value());
  }
  void TearDown() override {
    scope_.Stop();
    scope_.Wait();
    if (conn_) (void)conn_->Close();
  }
  std::vector<base::Status> send(std::vector<Message> messages) {
    const auto options = tmxtest::UnsettledOptions("tmx.batch-link");
    return conn_->SendBatch(CallContext::Background().WithTimeout(30s), options.Name, "tmx.batch",
                            std::move(messages), &options);
  }
  // The messages the peer received on the batch link.
  int received() {
    int n = 0;
    for (const auto& link : peer_->Links()) {
      if (link.name == "tmx.batch-link") n += link.messages;
    }
    return n;
  }

  std::unique_ptr<tmxtest::AmqpLinkRecorder> peer_;
  base::testing::TestClock clock_;
  base::StopScope scope_;
  std::shared_ptr<Connection> conn_;
};

// More messages than the window: all accepted, in order, on one link.
TEST_F(BatchSendTest, SendsAllOfARunLongerThanTheWindow) {
  constexpr int64_t kCount = AMQPConnection::kBatchWindow * 2 + 5;
  auto sent = send(run(kCount));
  ASSERT_EQ(sent.size(), static_cast<size_t>(kCount));
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(sent[i].has_value()) << i << ": " << sent[i].error().Text();
  }
  EXPECT_EQ(received(), kCount);
  EXPECT_EQ(peer_->Links().size(), 1u) << "one link for the whole run";
  EXPECT_TRUE(send({}).empty());
}

// Messages given as their encoded bytes only go out as those bytes, beside
// messages encoded at the send, in order.
TEST_F(BatchSendTest, SendsMessagesGivenAsTheirBytes) {
  std::vector<Message> messages = run(4);
  for (size_t i : {0u, 2u}) {
    messages[i].encoded = messages[i].amqp.encode();
    messages[i].amqp = proton::message();
  }
  auto sent = send(std::move(messages));
  ASSERT_EQ(sent.size(), 4u);
  for (const auto& status : sent) EXPECT_TRUE(status.has_value()) << status.error().Text();
  std::vector<int64_t> sequences;
  for (const auto& link : peer_->Links()) {
    if (link.name == "tmx.batch-link") sequences = link.sequences;
  }
  EXPECT_EQ(sequences, (std::vector<int64_t>{0, 1, 2, 3}));
}

// A refused message fails alone: the ones behind it go on and the
// connection stays.
TEST_F(BatchSendTest, ARefusedMessageFailsAloneInTheRun) {
  LogCapture logs(kDebugText);
  const auto since = conn_->State().since;
  auto sent = send(run(6, 2, "reject"));
  ASSERT_EQ(sent.size(), 6u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    if (i == 2) {
      ASSERT_FALSE(sent[i].has_value());
      EXPECT_TRUE(sent[i].error().Is(ErrDeliveryRefused)) << sent[i].error().Text();
      EXPECT_TRUE(sent[i].error().Is(ErrSend));
      EXPECT_FALSE(sent[i].error().Is(ErrAMQPError));
      EXPECT_EQ(sent[i].error().Text(),
                "failed to send amqp message on address: send message rejected by the broker: "
                "amqp:precondition-failed: not taken at this address");
    } else {
      EXPECT_TRUE(sent[i].has_value()) << sent[i].error().Text();
    }
  }
  EXPECT_EQ(received(), 6);
  EXPECT_TRUE(conn_->IsOperational().has_value());
  EXPECT_EQ(conn_->State().since, since) << "the connection went down";
  EXPECT_EQ(logs.CountMatching("amqp delivery refused"), 1u) << logs.All();
  EXPECT_EQ(logs.CountMatching("amqp connection lost"), 0u) << logs.All();
}

// The peer closes the connection on message 3 of 8 and answers nothing
// more: the three before it are accepted, message 3 fails as a connection
// failure, none after it counts as sent, and the connection is marked
// closed once.
TEST_F(BatchSendTest, AConnectionLostMidRunFailsTheRestAndIsMarkedOnce) {
  LogCapture logs(kDebugText);
  auto sent = send(run(8, 3, "close"));
  ASSERT_EQ(sent.size(), 8u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(sent[i].has_value()) << sent[i].error().Text();
  ASSERT_FALSE(sent[3].has_value());
  EXPECT_TRUE(sent[3].error().Is(ErrAMQPError)) << sent[3].error().Text();
  EXPECT_TRUE(sent[3].error().Is(ErrSend));
  EXPECT_FALSE(sent[3].error().Is(ErrDeliveryRefused));
  EXPECT_NE(sent[3].error().Text().find("closed by the peer"), std::string::npos)
      << sent[3].error().Text();
  for (size_t i = 4; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(sent[i].has_value());
    EXPECT_FALSE(sent[i].error().Is(ErrDeliveryRefused));
    EXPECT_TRUE(sent[i].error().Is(ErrSend));
  }
  EXPECT_FALSE(conn_->IsOperational().has_value());
  EXPECT_EQ(logs.CountMatching("amqp connection lost"), 1u) << logs.All();
  // A batch on the closed connection fails at once: the first message with
  // the cause, the rest not sent.
  sent = send(run(3));
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_FALSE(sent[0].has_value());
  EXPECT_TRUE(sent[0].error().Is(ErrNoConnection)) << sent[0].error().Text();
  EXPECT_TRUE(sent[1].error().Is(ErrBatchStopped));
  EXPECT_TRUE(sent[2].error().Is(ErrBatchStopped));
  EXPECT_EQ(logs.CountMatching("amqp connection lost"), 1u) << logs.All();
}

// A stopped context: nothing more is handed over on a link already open,
// and the connection stays.
TEST_F(BatchSendTest, AStoppedContextHandsNothingOver) {
  ASSERT_TRUE(send(run(1)).front().has_value());
  std::stop_source stop;
  stop.request_stop();
  const auto options = tmxtest::UnsettledOptions("tmx.batch-link");
  auto sent = conn_->SendBatch({stop.get_token(), std::nullopt}, options.Name, "tmx.batch", run(4),
                               &options);
  ASSERT_EQ(sent.size(), 4u);
  ASSERT_FALSE(sent[0].has_value());
  EXPECT_TRUE(sent[0].error().Is(ErrCanceled)) << sent[0].error().Text();
  for (size_t i = 1; i < sent.size(); ++i) EXPECT_TRUE(sent[i].error().Is(ErrBatchStopped));
  EXPECT_EQ(received(), 1);
  EXPECT_TRUE(conn_->IsOperational().has_value());
}

}  // namespace
}  // namespace kxamqp
