/*
 * Feeds hand-made reports to the event handler and checks which opened and closed messages go out,
 * with which times and sequence numbers, and what the store holds afterwards. Most tests call
 * TEST_HandleMessage on their own thread, so every effect is there when the call returns; the last
 * two go through the queue and the running task. A scripted send outcome, chosen by attempt index
 * or by a flag the test flips between reports, plays the broken link. Reports build on one another
 * through the store, so their order within a test matters.
 */
#include "internal/events/event_handler.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <proton/timestamp.hpp>
#include <proton/value.hpp>

#include "internal/events/eventstore/persistent_event_store.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/outbox/testing/scripted_dispatcher.h"

namespace events {
namespace {

using namespace std::chrono_literals;

// The default Fts already has milliseconds and "Z", so it comes back letter for letter as "opened"
// in the message body; Lv comes back as "category".
vendor::Status status(std::string id, std::string fts = "2024-03-07T08:15:30.042Z",
                      std::string lv = "2") {
  vendor::Status s;
  s.Id = std::move(id);
  s.Fts = std::move(fts);
  s.Lv = std::move(lv);
  return s;
}

// The cts matters only for closings: it becomes the closing time of each stored event that the
// list leaves out. The Reply stays null, so nobody waits for the outcome.
EventMessage report(std::vector<vendor::Status> list, std::string cts = "2024-03-07T09:00:00Z") {
  vendor::Header h;
  h.CTs = std::move(cts);
  vendor::StatusInfo info;
  info.Status = std::move(list);
  return NewEventMessage(std::move(h), std::move(info));
}

// The body is a list whose first element is the map of fields. proton::get throws on another type
// and at(0) on an empty list, so a malformed message fails the test at once.
std::map<std::string, proton::value> bodyOf(const kxamqp::testing::SentMessage& m) {
  auto outer = proton::get<std::vector<proton::value>>(m.message.amqp.body());
  return proton::get<std::map<std::string, proton::value>>(outer.at(0));
}

// The handler keeps references to the queue and the clock, so handler_ is declared last: it is
// built after everything it uses and destroyed before it.
class EventHandlerTest : public ::testing::Test {
 protected:
  EventHandlerTest()
      : handler_(
            NewEventHandler(outbox::NewDirectDispatcher(conn_), store_, queue_, "4711", &clock_)) {}
  // Boils each sent message down to its code and a sign: "0001+" is an opening, "0001-" a closing.
  // Only the presence of the "closed" field tells the two apart. Ids show up padded to four
  // digits, while a longer one such as 12345 stays whole.
  std::vector<std::string> codes() const {
    std::vector<std::string> out;
    for (const auto& m : conn_->sent()) {
      auto b = bodyOf(m);
      out.push_back(proton::get<std::string>(b.at("code")) + (b.count("closed") ? "-" : "+"));
    }
    return out;
  }

  logging::testing::LogCapture logs_;
  std::shared_ptr<kxamqp::testing::FakeConnection> conn_ =
      std::make_shared<kxamqp::testing::FakeConnection>();
  std::shared_ptr<eventstore::EventStore> store_ = eventstore::NewInMemoryStore();
  EventQueue queue_{1};
  base::testing::TestClock clock_;  // stamps the messages
  std::unique_ptr<EventHandler> handler_;
};

TEST_F(EventHandlerTest, OpensClosesAndIgnoresRepeats) {
  // The default stop token has no stop state, so a stop can never be requested during these direct
  // calls.
  handler_->TEST_HandleMessage({}, report({status("1"), status("2")}));
  EXPECT_EQ(codes(), (std::vector<std::string>{"0001+", "0002+"}));
  // Report two leaves out 1 and adds 3. Openings go before closings, hence 0003+ ahead of 0001-.
  // Its cTs of 10:00 at +02:00 must leave as 08:00 UTC, which is checked below.
  handler_->TEST_HandleMessage({}, report({status("2"), status("3")}, "2024-03-07T10:00:00+02:00"));
  EXPECT_EQ(codes(), (std::vector<std::string>{"0001+", "0002+", "0003+", "0001-"}));
  handler_->TEST_HandleMessage({}, report({status("2"), status("3")}));  // same report again
  EXPECT_EQ(conn_->sent().size(), 4u);

  auto sent = conn_->sent();
  // Openings and closings draw on one counter that starts at 1, so the four messages carry 1 to 4
  // in sending order.
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].sequence(), static_cast<int64_t>(i + 1));
    EXPECT_EQ(sent[i].name, "zel-tmx-orvel-events");
    EXPECT_EQ(sent[i].address, "pubsub/tavi/toshore/4711/tmx/events.v1");
    EXPECT_TRUE(sent[i].message.amqp.durable());
    EXPECT_EQ(proton::get<std::string>(sent[i].message.amqp.properties().get("tmx-message-type")),
              "event");
  }
  auto closed = bodyOf(sent[3]);
  // The report that closed event 1 did not list it, so this opening time can only come from the
  // stored event.
  EXPECT_EQ(proton::get<std::string>(closed.at("opened")), "2024-03-07T08:15:30.042Z");
  EXPECT_EQ(proton::get<std::string>(closed.at("closed")), "2024-03-07T08:00:00.000Z");
  EXPECT_EQ(proton::get<std::string>(closed.at("category")), "2");
  EXPECT_EQ(proton::get<std::string>(closed.at("reported_by")), "RCU");

  auto ids = store_->ListEventIds();
  // Sorted so that the check does not depend on the order in which the store lists its ids.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"2", "3"}));
  // An empty report closes everything.
  handler_->TEST_HandleMessage({}, report({}));
  EXPECT_TRUE(store_->ListEventIds().empty());
  EXPECT_EQ(conn_->sent().size(), 6u);
}

TEST_F(EventHandlerTest, DuplicateIdInOneReportOpensOnce) {
  // The first 7 is stored as soon as it is sent, so the second one in the same report finds it
  // known and sends nothing.
  handler_->TEST_HandleMessage({}, report({status("7"), status("7"), status("12345")}));
  EXPECT_EQ(codes(), (std::vector<std::string>{"0007+", "12345+"}));
}

TEST_F(EventHandlerTest, FailedSendsAreRetriedByTheNextReport) {
  bool down = true;
  // The lambda holds the flag by reference, so flipping the variable between reports takes the
  // link down or brings it back.
  conn_->SetOutcome([&](size_t, const std::string&) -> base::Status {
    if (down) return base::Fail("no connection");
    return {};
  });
  handler_->TEST_HandleMessage({}, report({status("4"), status("4")}));
  EXPECT_EQ(conn_->attempts(), 2u);  // the duplicate is tried again after a failure
  EXPECT_EQ(logs_.Count("error", "Failed to send open event 4"), 2u);
  EXPECT_FALSE(store_->ContainsEvent("4"));
  // A failed attempt uses up its number as well: two attempts from 1 leave the counter at 3, and
  // the retry below goes out as number 3, not 1.
  EXPECT_EQ(handler_->sequenceNumber(), 3);

  down = false;
  handler_->TEST_HandleMessage({}, report({status("4")}));
  ASSERT_EQ(conn_->sent().size(), 1u);
  EXPECT_EQ(conn_->sent()[0].sequence(), 3);
  EXPECT_TRUE(store_->ContainsEvent("4"));

  down = true;
  handler_->TEST_HandleMessage({}, report({}));
  EXPECT_EQ(logs_.Count("error", "Failed to send closed events to AMQP queue"), 1u);
  // A pending close still counts as contained; the event goes only once its close is taken, as the
  // last report of this test shows.
  EXPECT_TRUE(store_->ContainsEvent("4"));
  down = false;
  handler_->TEST_HandleMessage({}, report({}));
  EXPECT_FALSE(store_->ContainsEvent("4"));
}

// A send that timed out after its message left may still reach the shore,
// so it counts as made: the open is stored, and a close stays pending (with
// its closing time) until a later report gets it through.
TEST_F(EventHandlerTest, SendsWithUnknownOutcomeCountAsMade) {
  bool unknown = true;
  conn_->SetOutcome([&](size_t, const std::string&) -> base::Status {
    if (unknown) return kxamqp::testing::FakeConnection::OutcomeUnknown();
    return {};
  });
  handler_->TEST_HandleMessage({}, report({status("4")}));
  EXPECT_TRUE(store_->ContainsEvent("4")) << "the shore may hold it as opened";
  EXPECT_FALSE(store_->PendingClose("4"));
  EXPECT_EQ(logs_.Count("error", "Failed to send open event 4"), 0u);
  EXPECT_EQ(logs_.Count("warning", "Open event 4 sent with unknown outcome, kept as open"), 1u);
  handler_->TEST_HandleMessage({}, report({status("4")}));
  EXPECT_EQ(conn_->attempts(), 1u) << "an event kept as open is not opened again";

  handler_->TEST_HandleMessage({}, report({}, "2024-03-07T09:00:00Z"));
  // The store keeps the closing time in the report's own text; the milliseconds appear only when
  // the message is built.
  EXPECT_EQ(store_->PendingClose("4"), "2024-03-07T09:00:00Z");
  EXPECT_EQ(logs_.Count("warning", "Closed event 4 sent with unknown outcome, close kept pending"),
            1u);

  // The next report sends the close again with the first closing time.
  unknown = false;
  handler_->TEST_HandleMessage({}, report({}, "2024-03-07T11:00:00Z"));
  EXPECT_FALSE(store_->ContainsEvent("4"));
  // sent() includes messages with an unknown outcome, so the close is seen twice: once unknown,
  // once accepted.
  EXPECT_EQ(codes(), (std::vector<std::string>{"0004+", "0004-", "0004-"}));
  auto sent = conn_->sent();
  EXPECT_EQ(proton::get<std::string>(bodyOf(sent[1]).at("closed")), "2024-03-07T09:00:00.000Z");
  EXPECT_EQ(proton::get<std::string>(bodyOf(sent[2]).at("closed")), "2024-03-07T09:00:00.000Z");
  handler_->TEST_HandleMessage({}, report({}));
  // The accepted close removed the event, so another empty report has nothing to send and the
  // attempts stay at three.
  EXPECT_EQ(conn_->attempts(), 3u);
}

// A close is never dropped: an event listed again while its close is
// pending gets that close (with its own closing time) first, and opens anew
// only once the close left or may have.
TEST_F(EventHandlerTest, AnEventListedAgainWhileItsCloseIsPendingIsClosedFirst) {
  const base::Status ok;
  const base::Status unknown = kxamqp::testing::FakeConnection::OutcomeUnknown();
  const base::Status notSent = base::Fail(kxamqp::ErrNoConnection);
  struct Case {
    const char* name;
    base::Status close, retry;  // the first close, and every send after it
    std::vector<std::string> attempts;
    bool pendingAfter;  // the close is still pending after the listing
  } cases[] = {
      {"close sent with unknown outcome, retry accepted",
       unknown,
       ok,
       {"0004+", "0004-", "0004-", "0004+"},
       false},
      {"close sent with unknown outcome, retry unknown",
       unknown,
       unknown,
       {"0004+", "0004-", "0004-", "0004+"},
       false},
      {"close not sent, retry accepted", notSent, ok, {"0004+", "0004-", "0004-", "0004+"}, false},
      // The second listing in the report tries once more.
      {"close not sent, retry not sent",
       notSent,
       notSent,
       {"0004+", "0004-", "0004-", "0004-"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = std::make_shared<kxamqp::testing::FakeConnection>();
    conn->SetOutcome([&c](size_t index, const std::string&) -> base::Status {
      // Index 0 is the first opening and is accepted, index 1 is the first close, and everything
      // from index 2 on belongs to the report that lists the event again.
      if (index == 1) return c.close;
      if (index >= 2) return c.retry;
      return {};
    });
    std::shared_ptr<eventstore::EventStore> store = eventstore::NewInMemoryStore();
    auto handler = NewEventHandler(outbox::NewDirectDispatcher(conn), store, queue_, "4711");
    ASSERT_TRUE(handler->TEST_HandleMessage({}, report({status("4", "2024-03-07T08:00:00Z")})));
    // Both first outcomes, unknown and not sent, make the report fail, because either way the
    // close is still pending.
    EXPECT_FALSE(handler->TEST_HandleMessage({}, report({}, "2024-03-07T09:00:00Z")));
    ASSERT_EQ(store->PendingClose("4"), "2024-03-07T09:00:00Z");
    (void)handler->TEST_HandleMessage(
        {}, report({status("4", "2024-03-07T10:00:00Z"), status("4", "2024-03-07T10:00:00Z")},
                   "2024-03-07T10:00:05Z"));
    // Compares attempts rather than sent messages, since a refused send would not show up among
    // the sent ones. With an accepted or unknown retry, attempt 2 is the close and 3 the new
    // opening, and the second listing finds the event stored. With a refused retry both listings
    // try the close, and no opening follows.
    std::vector<std::string> attempts;
    for (size_t i = 0; i < conn->attempts(); ++i) {
      auto b = bodyOf(conn->Attempt(i));
      attempts.push_back(proton::get<std::string>(b.at("code")) + (b.count("closed") ? "-" : "+"));
      if (b.count("closed")) {
        EXPECT_EQ(proton::get<std::string>(b.at("closed")), "2024-03-07T09:00:00.000Z");
      }
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(store->PendingClose("4").has_value(), c.pendingAfter);
    if (!c.pendingAfter) {
      // The new Fts of 10:00 proves that the old entry, opened at 08:00, was replaced and not
      // merely freed of its pending close.
      EXPECT_EQ(store->RetrieveEventById("4")->Fts, "2024-03-07T10:00:00Z");
    }
  }
}

// A close that did not leave is sent again by the next report with the
// closing time of the report that closed the event, not with its own.
TEST_F(EventHandlerTest, AFailedCloseKeepsItsClosingTime) {
  bool down = false;
  conn_->SetOutcome([&](size_t, const std::string&) -> base::Status {
    if (down) return base::Fail(kxamqp::ErrNoConnection);
    return {};
  });
  ASSERT_TRUE(handler_->TEST_HandleMessage({}, report({status("4"), status("5")})));
  down = true;
  // Event 5 stays listed throughout, so the close of 4 is the only message these reports call for
  // and alone decides whether they succeed.
  EXPECT_FALSE(handler_->TEST_HandleMessage({}, report({status("5")}, "2024-03-07T09:00:00Z")));
  EXPECT_FALSE(handler_->TEST_HandleMessage({}, report({status("5")}, "2024-03-07T09:01:00Z")));
  down = false;
  ASSERT_TRUE(handler_->TEST_HandleMessage({}, report({status("5")}, "2024-03-07T11:00:00Z")));
  // The two refused closes are not among the sent messages, so the one "0004-" is the third try.
  // It must carry 09:00, the time of the first report without event 4, not 09:01 or 11:00.
  EXPECT_EQ(codes(), (std::vector<std::string>{"0004+", "0005+", "0004-"}));
  EXPECT_EQ(proton::get<std::string>(bodyOf(conn_->sent().at(2)).at("closed")),
            "2024-03-07T09:00:00.000Z");
  EXPECT_FALSE(store_->ContainsEvent("4"));
}

// With the outbox on, every message of an outage is stored in order: an
// event that opens and closes while the link is down reaches the shore as
// an open followed by its close, and each report succeeds. A message that
// is neither accepted nor stored fails the report.
TEST_F(EventHandlerTest, AnOutageWithTheOutboxStoresOpenAndCloseInOrder) {
  auto dispatcher = std::make_shared<outbox::testing::ScriptedDispatcher>();
  // Index 0 is the opening of 7 and index 1 its close, both stored in the outbox; index 2, the
  // opening of 8, is neither accepted nor stored.
  dispatcher->SetResult([](size_t index) -> base::Result<outbox::Handed> {
    if (index == 2) return base::Fail("outbox: disk I/O error");
    return outbox::Handed::kStored;
  });
  auto handler = NewEventHandler(dispatcher, store_, queue_, "4711");
  ASSERT_TRUE(handler->TEST_HandleMessage({}, report({status("7")}, "2024-03-07T09:00:00Z")));
  ASSERT_TRUE(handler->TEST_HandleMessage({}, report({}, "2024-03-07T09:05:00Z")));
  // A stored close counts as taken, so event 7 is removed although nothing has reached the broker
  // yet.
  EXPECT_TRUE(store_->ListEventIds().empty());
  auto failed = handler->TEST_HandleMessage({}, report({status("8")}, "2024-03-07T09:10:00Z"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "outbox: disk I/O error");
  EXPECT_FALSE(store_->ContainsEvent("8")) << "the next report opens it again";

  auto given = dispatcher->given();
  ASSERT_EQ(given.size(), 3u);
  auto body = [](const outbox::Outgoing& m) {
    auto outer = proton::get<std::vector<proton::value>>(m.message.amqp.body());
    return proton::get<std::map<std::string, proton::value>>(outer.at(0));
  };
  EXPECT_EQ(body(given[0]).count("closed"), 0u);
  EXPECT_EQ(proton::get<std::string>(body(given[1]).at("closed")), "2024-03-07T09:05:00.000Z");
  for (size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(outbox::testing::ScriptedDispatcher::SequenceOf(given[i]),
              static_cast<int64_t>(i + 1));
    EXPECT_EQ(given[i].link.Name, "zel-tmx-orvel-events");
    EXPECT_EQ(given[i].link.TargetDurability, kxamqp::Durability::kUnsettledState);
  }
}

// With the outbox on, the open events and their pending closes live in the
// outbox directory: a restart neither forgets an open event nor loses a
// close, and a close keeps the time of the report that closed the event.
TEST_F(EventHandlerTest, ARestartNeitherForgetsAnOpenEventNorLosesAClose) {
  // mkdtemp replaces the X characters in place, so the path has to be a writable string and holds
  // the real directory name afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "event_handler_test_XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  // Each call opens the store from the directory again and lets store and handler go at its end,
  // which plays one process lifetime. Only what is on disk carries over to the next call.
  const auto run = [&](const std::vector<EventMessage>& reports) {
    auto store = eventstore::OpenPersistentEventStore(dir);
    EXPECT_TRUE(store);
    if (!store) return;
    auto handler = NewEventHandler(outbox::NewDirectDispatcher(conn_), *store, queue_, "4711");
    for (const auto& r : reports) (void)handler->TEST_HandleMessage({}, r);
  };
  bool down = false;
  conn_->SetOutcome([&](size_t, const std::string&) -> base::Status {
    if (down) return base::Fail(kxamqp::ErrNoConnection);
    return {};
  });
  run({report({status("1"), status("2"), status("3")}, "2024-03-07T09:00:00Z")});
  down = true;
  run({report({status("1"), status("2")}, "2024-03-07T09:10:00Z")});  // 3 closes, not sent
  down = false;
  run({report({status("2")}, "2024-03-07T09:20:00Z")});  // after another restart

  auto sent = conn_->sent();
  // Three openings and two closes: the refused close of 3 from the second run is not counted, only
  // its later retry.
  ASSERT_EQ(sent.size(), 5u);
  std::map<std::string, std::string> closed;
  for (size_t i = 3; i < sent.size(); ++i) {
    auto b = bodyOf(sent[i]);
    ASSERT_TRUE(b.count("closed"));
    closed[proton::get<std::string>(b.at("code"))] = proton::get<std::string>(b.at("closed"));
  }
  // Event 1 is closed by the third report itself and gets 09:20. Event 3 was closed by the second
  // report, so its retry keeps 09:10 across the restart. A map is used because the order of the
  // two closes is left open.
  EXPECT_EQ(closed, (std::map<std::string, std::string>{{"0001", "2024-03-07T09:20:00.000Z"},
                                                        {"0003", "2024-03-07T09:10:00.000Z"}}));
  auto store = eventstore::OpenPersistentEventStore(dir);
  ASSERT_TRUE(store);
  EXPECT_EQ((*store)->ListEventIds(), std::vector<std::string>{"2"});
  std::filesystem::remove_all(dir);
}

TEST_F(EventHandlerTest, UnparseableTimesFallBackToNow) {
  // Nothing in this test moves the clock, so one reading taken up front serves for every fallback
  // time below.
  const std::string now = base::FormatUTCMillis(clock_.SystemNow());
  // The store keeps the unreadable text as it came, which is why the close has to parse it again
  // and warns a second time.
  handler_->TEST_HandleMessage({}, report({status("1", "yesterday")}));
  handler_->TEST_HandleMessage({}, report({}, ""));
  // Read once for the opened and once more for the closed message.
  EXPECT_EQ(logs_.Count("warning", "Failed to parse timestamp yesterday, using fallback"), 2u);
  EXPECT_EQ(logs_.Count("warning", "Failed to parse timestamp , using fallback"), 1u);
  auto closed = bodyOf(conn_->sent().at(1));
  EXPECT_EQ(proton::get<std::string>(closed.at("closed")), now);
  EXPECT_EQ(proton::get<std::string>(closed.at("opened")), now);
  // The messages' creation time is the same now.
  EXPECT_EQ(
      conn_->sent().at(1).message.amqp.creation_time().milliseconds(),
      std::chrono::duration_cast<std::chrono::milliseconds>(clock_.SystemNow().time_since_epoch())
          .count());
}

TEST_F(EventHandlerTest, TaskHandlesQueuedReportsAndEndsAtStop) {
  base::StopScope scope;
  handler_->Start(scope);
  ASSERT_TRUE(queue_.Put(report({status("1")}), scope.token()));
  ASSERT_TRUE(queue_.Put(report({status("1"), status("2")}), scope.token()));
  // The task sends on its own thread, so the test has to wait for both messages before it compares
  // them. The second report adds only event 2, since 1 is already stored.
  base::testing::WaitUntil([&] { return conn_->sent().size() >= 2; }, 2s);
  EXPECT_EQ(codes(), (std::vector<std::string>{"0001+", "0002+"}));
  // The task uses the fixture's handler and queue, so it must have ended before they are
  // destroyed: Stop asks it to end, Wait returns once it has.
  scope.Stop();
  scope.Wait();
  EXPECT_EQ(logs_.Count("debug", "Event handler shutdown"), 1u);
}

// A poster that waits for its report's outcome gets what became of each of
// its messages.
TEST_F(EventHandlerTest, TheTaskRepliesToAPosterThatWaits) {
  // The poster keeps only the outcome, while the ReportReply travels with the message. If the
  // message were dropped, the last holder's destructor would complete the outcome and the wait
  // would still end.
  const auto post = [&](std::stop_token stop, EventMessage message) {
    auto outcome = std::make_shared<kxamqp::Completion>();
    message.Reply = std::make_shared<ReportReply>(outcome);
    EXPECT_TRUE(queue_.Put(std::move(message), stop));
    return outcome;
  };
  // Index 0 opens event 1 in the first report. The second report finds 1 stored, so its only send,
  // index 1, is the opening of 2, and that one fails.
  conn_->SetOutcome([](size_t index, const std::string&) -> base::Status {
    if (index == 1) return base::Fail(kxamqp::ErrNoConnection);
    return {};
  });
  base::StopScope scope;
  handler_->Start(scope);
  auto taken = post(scope.token(), report({status("1")}));
  auto ok = WaitForReport(*taken, {});
  // Two layers are checked: the optional says that the handler dealt with the report at all, the
  // status inside says whether its messages were taken.
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  auto failed = post(scope.token(), report({status("1"), status("2")}));
  auto notTaken = WaitForReport(*failed, {});
  ASSERT_TRUE(notTaken);
  ASSERT_FALSE(*notTaken);
  EXPECT_TRUE(notTaken->error().Is(kxamqp::ErrNoConnection));
  scope.Stop();
  scope.Wait();
}

}  // namespace
}  // namespace events
