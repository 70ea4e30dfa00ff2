/*
 * Runs the listing task against an in-memory store and decodes the messages it hands over. The
 * fixture sends through a direct dispatcher on a fake connection, so its tests look at finished
 * AMQP messages; the last suite puts a scripted dispatcher in that place to choose between stored
 * and failed results. Sequence numbers start at 1 in both, so the number on a message tells which
 * run produced it.
 */
#include "internal/openevents/open_events_task.h"

#include <gtest/gtest.h>

#include <proton/value.hpp>

#include "libs/base/testing/test_clock.h"
#include "libs/base/timestamp.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/outbox/testing/scripted_dispatcher.h"

namespace openevents {
namespace {

const std::string kAddress = "pubsub/tavi/toshore/4711/tmx/events.v1";

// Unpacks the AMQP body, a list whose first element is a map with an "events" list, into code ->
// opened time. A missing key or a wrong type throws and so fails the test. Two entries with the
// same code would collapse into one.
std::map<std::string, std::string> eventsOf(const kxamqp::testing::SentMessage& m) {
  auto outer = proton::get<std::vector<proton::value>>(m.message.amqp.body());
  auto body = proton::get<std::map<std::string, proton::value>>(outer.at(0));
  std::map<std::string, std::string> out;
  for (const auto& e : proton::get<std::vector<proton::value>>(body.at("events"))) {
    auto entry = proton::get<std::map<std::string, proton::value>>(e);
    out[proton::get<std::string>(entry.at("code"))] = proton::get<std::string>(entry.at("opened"));
  }
  return out;
}

class OpenEventsTaskTest : public ::testing::Test {
 protected:
  // The ASSERT only leaves this helper, not the calling test, which would then go on without the
  // event.
  void store(const std::string& id, std::string fts) {
    vendor::Status s;
    s.Id = id;
    s.Fts = std::move(fts);
    ASSERT_TRUE(store_->StoreEvent(id, s));
  }
  logging::testing::LogCapture logs_;
  std::shared_ptr<kxamqp::testing::FakeConnection> conn_ =
      std::make_shared<kxamqp::testing::FakeConnection>();
  std::shared_ptr<eventstore::EventStore> store_ = eventstore::NewInMemoryStore();
  base::testing::TestClock clock_;  // stamps the listings
  // Must stay the last member: its initializer uses conn_, store_ and clock_, and being destroyed
  // first it never outlives the clock it was given by pointer.
  std::shared_ptr<RetrieveAndSendOpenEventsTask> task_ = NewRetrieveAndSendOpenEventsTask(
      outbox::NewDirectDispatcher(conn_), store_, kAddress, "4711", 1, &clock_);
};

TEST_F(OpenEventsTaskTest, ListsEveryOpenEventUnpaddedAndSendsEmptyLists) {
  // A run with nothing open still sends a message, with an empty list, and uses up sequence number
  // 1.
  ASSERT_TRUE(task_->Run({}));
  store("12", "2024-03-07T08:15:30.042Z");
  store("3", "2024-03-07T10:00:00+02:00");
  store("0099", "not a time");
  ASSERT_TRUE(task_->Run({}));

  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(eventsOf(sent[0]).empty());
  auto listed = eventsOf(sent[1]);
  EXPECT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed.at("12"), "2024-03-07T08:15:30.042Z");
  // The stored offset is converted to UTC and milliseconds are added: 10:00:00+02:00 becomes
  // 08:00:00.000Z.
  EXPECT_EQ(listed.at("3"), "2024-03-07T08:00:00.000Z");
  // A time that does not parse falls back to the listing's own time.
  EXPECT_EQ(listed.at("0099"), base::FormatUTCMillis(clock_.SystemNow()));
  // Exactly one warning: the two times that parse must not log it.
  EXPECT_EQ(logs_.Count("warning", "Failed to parse timestamp not a time, using fallback"), 1u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(sent[i].name, "zel-tmx-orvel-events");
    EXPECT_EQ(sent[i].address, kAddress);
    EXPECT_TRUE(sent[i].message.amqp.durable());
    EXPECT_EQ(proton::get<std::string>(sent[i].message.amqp.properties().get("tmx-message-type")),
              "openevents");
  }
}

TEST_F(OpenEventsTaskTest, AnEventWhoseCloseIsPendingIsNotListed) {
  store("12", "2024-03-07T08:15:30.042Z");
  store("13", "2024-03-07T08:15:30.042Z");
  // Event 13 is still in the store at this point; only its pending close keeps it out of the list.
  ASSERT_TRUE(store_->MarkClosePending("13", "2024-03-07T09:00:00Z"));
  ASSERT_TRUE(task_->Run({}));
  ASSERT_EQ(conn_->sent().size(), 1u);
  auto listed = eventsOf(conn_->sent()[0]);
  EXPECT_EQ(listed.size(), 1u);
  EXPECT_TRUE(listed.count("12"));
}

TEST_F(OpenEventsTaskTest, FailedRunsAdvanceTheSequenceAndReturnTheError) {
  // Attempts 0 and 1 fail and attempt 2 succeeds, matching the three runs below.
  conn_->SetOutcome([](size_t index, const std::string&) -> base::Status {
    if (index < 2) return base::Fail("no connection");
    return {};
  });
  EXPECT_FALSE(task_->Run({}));
  EXPECT_FALSE(task_->Run({}));
  EXPECT_TRUE(task_->Run({}));
  EXPECT_EQ(logs_.Count("error", "Failed to send message to AMQP queue"), 2u);
  EXPECT_EQ(logs_.Count("debug", "openevents send failed"), 2u);
  ASSERT_EQ(conn_->sent().size(), 1u);
  // The failed runs used up 1 and 2, so the only message that got through carries 3 and the
  // receiver sees a gap.
  EXPECT_EQ(conn_->sent()[0].sequence(), 3);
}

}  // namespace
}  // namespace openevents

namespace openevents {
namespace {

// With the outbox on, a listing the outbox stored is a run that worked; one
// that was neither accepted nor stored fails the run.
TEST(OpenEventsTaskOutbox, AStoredListingIsARunThatWorked) {
  logging::testing::LogCapture logs;
  auto dispatcher = std::make_shared<outbox::testing::ScriptedDispatcher>();
  // The first listing is stored, the second fails, the two results a run has to tell apart.
  dispatcher->SetResult([](size_t index) -> base::Result<outbox::Handed> {
    if (index == 1) return base::Fail("outbox: disk I/O error");
    return outbox::Handed::kStored;
  });
  auto task = NewRetrieveAndSendOpenEventsTask(dispatcher, eventstore::NewInMemoryStore(), kAddress,
                                               "4711");
  EXPECT_TRUE(task->Run({}));
  EXPECT_EQ(logs.Count("debug", "Open events stored in the outbox"), 1u);
  auto failed = task->Run({});
  ASSERT_FALSE(failed);
  // The dispatcher's error comes back from Run with its text unchanged.
  EXPECT_EQ(failed.error().Text(), "outbox: disk I/O error");
  EXPECT_EQ(logs.Count("error", "Failed to send message to AMQP queue"), 1u);
  auto given = dispatcher->given();
  ASSERT_EQ(given.size(), 2u);
  EXPECT_EQ(given[0].link.Name, "zel-tmx-orvel-events");
  EXPECT_EQ(given[0].link.SourceDurability, kxamqp::Durability::kUnsettledState);
  EXPECT_EQ(given[0].address, kAddress);
  // The dispatcher records the failed listing too, and it carries the next number, 2.
  EXPECT_EQ(outbox::testing::ScriptedDispatcher::SequenceOf(given[1]), 2);
}

}  // namespace
}  // namespace openevents
