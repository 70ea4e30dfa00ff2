/*
 * Posts counters through Service::Send and checks the messages that come out, the errors and log
 * lines, and the sequence number left for the next document. The fixture supplies a signal store
 * that knows three ids, plus a fake connection behind a direct dispatcher; tests that need other
 * conditions build their own store, connection or scripted dispatcher. Outcomes are scripted by
 * the index of the attempt, so the expectations rest on Send handing on one message per
 * enumeration file, in file order. A new service starts at number 1, which is why sequenceNumber()
 * reads 2 after one document has used its number.
 */
#include "internal/counters/counters_service.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <proton/value.hpp>

#include "internal/vendor/counter_signal_store.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/outbox/testing/scripted_dispatcher.h"

namespace counters {
namespace {

using enumeration_files::EnumerationV1;
using enumeration_files::Field;

// Builds an enumeration file in memory. The order of the fields matters, as it becomes the order
// of the values in the message's list, and the type decides which posted values the conversion
// accepts.
std::shared_ptr<const EnumerationV1> file(
    std::string identifier, const std::vector<std::pair<std::string, std::string>>& fields) {
  auto e = std::make_shared<EnumerationV1>();
  e->Version = "1.0.0";
  e->Header.Identifier = std::move(identifier);
  for (auto& [name, type] : fields) {
    Field f;
    f.Name = name;
    f.Type = type;
    e->Fields.push_back(f);
  }
  return e;
}

// The value is given as text and typed by OperatingDataValue, as in a posted document. The type
// chosen there decides whether a field can take it: "17" fits a ulong field but is refused by a
// uint one.
vendor::OperatingDataElement counter(std::string id, std::string_view val) {
  vendor::OperatingDataElement e;
  e.Id = std::move(id);
  e.Value = vendor::OperatingDataValue(val);
  return e;
}

// GoogleTest creates a new fixture for each test, so the store, the connection and its attempt
// indexes start afresh every time.
class CountersServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = vendor::NewCounterSignalStore({});
    vendor::SignalList list;
    list.Signals = {{"1", "mileage"}, {"2", "hours"}, {"3", "label"}};
    // Without this update the store would not be ready and Send would ignore every document, which
    // StoreNotReadyIgnoresTheDocument relies on.
    store_->UpdateSignals(list, "1.0");
  }
  std::unique_ptr<Service> service(enumeration_files::EnumerationFileList files) {
    // The direct dispatcher passes messages to conn_ without an outbox, so an outcome scripted on
    // the connection is what Send sees. No clock is given, so the service uses the real one.
    return NewService("4711", store_, std::move(files), outbox::NewDirectDispatcher(conn_));
  }
  // The "counters" list of a sent message as proton values.
  static std::vector<proton::value> countersOf(const kxamqp::testing::SentMessage& m) {
    // The body is a list holding one map, as buildCountersMessage wraps it. A body of another
    // shape makes proton::get or at() throw, which fails the test.
    auto outer = proton::get<std::vector<proton::value>>(m.message.amqp.body());
    auto map = proton::get<std::map<std::string, proton::value>>(outer.at(0));
    return proton::get<std::vector<proton::value>>(map.at("counters"));
  }

  logging::testing::LogCapture logs_;
  std::shared_ptr<vendor::CounterSignalStore> store_;
  std::shared_ptr<kxamqp::testing::FakeConnection> conn_ =
      std::make_shared<kxamqp::testing::FakeConnection>();
};

// CNT_A lists hours before mileage although the post has them the other way round, so the test
// shows that the file, not the post, sets the order.
TEST_F(CountersServiceTest, OneMessagePerFileWithValuesInFileOrderAndOneSequenceNumber) {
  auto svc = service({file("CNT_A", {{"hours", "ulong"}, {"mileage", "double"}}),
                      file("CNT_B", {{"label", "string"}, {"missing", "ulong"}})});
  ASSERT_TRUE(svc->Send(
      {}, {counter("1", "12.5"), counter("2", "7"), counter("3", "-4"), counter("2", "9")}));
  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& m : sent) {
    EXPECT_EQ(m.name, "zel-tmx-orvel-counters");
    ASSERT_TRUE(m.options.has_value());
    EXPECT_EQ(m.options->Name, "zel-tmx-orvel-counters");
    EXPECT_EQ(m.options->SourceDurability, kxamqp::Durability::kUnsettledState);
    EXPECT_EQ(m.options->TargetDurability, kxamqp::Durability::kUnsettledState);
    EXPECT_EQ(m.address, "pubsub/tavi/toshore/4711/tmx/counters.v1");
    // Both messages carry 1, since the number belongs to the document and not to the message.
    EXPECT_EQ(m.sequence(), 1);
  }
  auto a = countersOf(sent[0]);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(proton::get<uint64_t>(a[0]), 9u);  // the later value of id 2 wins
  EXPECT_EQ(proton::get<double>(a[1]), 12.5);
  auto b = countersOf(sent[1]);
  ASSERT_EQ(b.size(), 2u);
  // The text "-4" reads as a number, yet a string field still delivers it as text.
  EXPECT_EQ(proton::get<std::string>(b[0]), "-4");
  // No signal is called "missing", so the lookup returns an empty value. It is sent as null rather
  // than left out, which keeps the later entries of a list at their positions.
  EXPECT_EQ(b[1].type(), proton::NULL_TYPE);
  EXPECT_EQ(svc->sequenceNumber(), 2);
}

TEST_F(CountersServiceTest, StoreNotReadyIgnoresTheDocument) {
  // This store never receives a signal list, unlike store_.
  auto empty = std::shared_ptr<vendor::CounterSignalStore>(vendor::NewCounterSignalStore({}));
  auto svc = NewService("4711", empty, {file("CNT_A", {{"hours", "ulong"}})},
                        outbox::NewDirectDispatcher(conn_));
  EXPECT_TRUE(svc->Send({}, {counter("2", "7")}));
  EXPECT_EQ(conn_->attempts(), 0u);
  // Send returns before buildDocument, so no number is taken.
  EXPECT_EQ(svc->sequenceNumber(), 1);
  EXPECT_EQ(logs_.Count("warning", "counters signals store not ready counters ignored"), 1u);
}

TEST_F(CountersServiceTest, UnknownIdsAreLoggedAndAllNullListsStillSent) {
  // Both posted ids are dropped and the value map stays empty. A field without a counter is no
  // conversion error, so the file still yields a message with a null entry, and the document uses
  // its number.
  auto svc = service({file("CNT_A", {{"hours", "ulong"}})});
  ASSERT_TRUE(svc->Send({}, {counter("99", "1"), counter("007", "2")}));
  // The exact texts that existing log searches look for, misspelling included.
  EXPECT_EQ(logs_.Count("warning", "recieved counter with unknown signal id '99' and ignored"), 1u);
  EXPECT_EQ(logs_.Count("warning", "recieved counter with unknown signal id '007' and ignored"),
            1u);
  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(countersOf(sent[0])[0].type(), proton::NULL_TYPE);
  EXPECT_EQ(svc->sequenceNumber(), 2);
}

// A file that fails does not stop the others; the one that was sent used
// the document's number, so the next document takes the next one.
TEST_F(CountersServiceTest, FailedFileDoesNotStopTheOthers) {
  // The index counts attempts over the life of the connection: 0 and 1 belong to the first
  // document, 2 and 3 to the second. Index 1 is therefore CNT_B of the first document alone.
  conn_->SetOutcome([](size_t index, const std::string&) -> base::Status {
    if (index == 1) return base::Fail("link refused");
    return {};
  });
  auto svc = service({file("CNT_A", {{"hours", "ulong"}}), file("CNT_B", {{"hours", "ulong"}})});
  auto s = svc->Send({}, {counter("2", "7")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "link refused");
  auto failed =
      logs_.Find("warning", "Failed to send counters for enumeration file 'CNT_B' via amqp");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].value("error", ""), "link refused");
  // One failure gives two log lines: this error from dispatch, and the warning from Send that
  // names the file.
  EXPECT_EQ(logs_.Count("error", "Failed to send message to AMQP queue"), 1u);
  EXPECT_EQ(svc->sequenceNumber(), 2);
  ASSERT_TRUE(svc->Send({}, {counter("2", "8")}));
  auto sent = conn_->sent();
  // Of four attempts the refused one is absent from sent(), which leaves the numbers 1, 2 and 2.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].sequence(), 1);
  EXPECT_EQ(sent[1].sequence(), 2);
  EXPECT_EQ(sent[2].sequence(), 2);
  EXPECT_EQ(svc->sequenceNumber(), 3);
}

// A document one of whose messages is above the message limit is refused
// whole before anything is handed on: the small file's message is not sent
// either, and the next document takes the number the refused one would have.
TEST_F(CountersServiceTest, ADocumentThatCannotLeaveWholeSendsNothingAndKeepsItsNumber) {
  auto svc = service({file("CNT_A", {{"hours", "ulong"}}), file("CNT_B", {{"label", "string"}})});
  // The value alone is as large as the limit, so the message around it pushes the encoded size
  // above 262144 bytes. CNT_A is built first and fits, which shows that a message already prepared
  // is dropped too.
  const std::string huge(kMaxMessageBytes, 'x');
  auto refused = svc->Send({}, {counter("2", "7"), counter("3", huge)});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrDocumentTooLarge));
  EXPECT_NE(refused.error().Text().find("enumeration file 'CNT_B'"), std::string::npos)
      << refused.error().Text();
  EXPECT_NE(refused.error().Text().find("limit of 262144 bytes"), std::string::npos)
      << refused.error().Text();
  EXPECT_EQ(conn_->attempts(), 0u) << "nothing of the document handed on";
  EXPECT_EQ(svc->sequenceNumber(), 1);
  EXPECT_EQ(logs_.Count("error", "Counters document refused"), 1u);

  // The same service accepts the next document, and both of its messages carry the number 1 that
  // the refused one left.
  ASSERT_TRUE(svc->Send({}, {counter("2", "8"), counter("3", "short")}));
  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].sequence(), 1);
  EXPECT_EQ(sent[1].sequence(), 1);
  EXPECT_EQ(svc->sequenceNumber(), 2);
}

// A failed document's number goes to the next document only when none of
// its messages may reach the shore: a send that timed out after its message
// left may still arrive, and on the shore a number names one document of a
// run.
// A document none of whose messages left keeps the number for the next.
TEST_F(CountersServiceTest, AFailedDocumentsNumberIsUsedAgainOnlyWhenNoSendMayHaveLeft) {
  const auto unknown = [] { return kxamqp::testing::FakeConnection::OutcomeUnknown(); };
  const auto notSent = [] { return base::Status(base::Fail(kxamqp::ErrNoConnection)); };
  // A refusal by the broker is a definite answer, so like notSent it leaves mayArrive false. Its
  // error has ErrDeliveryRefused as a cause and not ErrOutcomeUnknown.
  const auto refused = [] {
    return base::Status(base::Fail(base::Error::WithCauses(
        "message rejected by the broker: amqp:not-allowed", {kxamqp::ErrDeliveryRefused})));
  };
  const auto ok = [] { return base::Status(); };
  // nextSequence is the number expected on the second document: 1 when the first gave its number
  // back, 2 when one of its messages was sent or may have been.
  struct Case {
    const char* name;
    std::function<base::Status()> fileA, fileB;
    int64_t nextSequence;
  } cases[] = {
      {"A's outcome unknown", unknown, ok, 2},
      {"A's outcome unknown, B not sent", unknown, notSent, 2},
      {"B's outcome unknown, A refused", refused, unknown, 2},
      {"A not sent, B sent", notSent, ok, 2},
      {"both not sent", notSent, notSent, 1},
      {"A refused by the broker, B not sent", refused, notSent, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection and service per case restart the attempt indexes at 0 and the numbers at 1.
    auto conn = std::make_shared<kxamqp::testing::FakeConnection>();
    conn->SetOutcome([&c](size_t index, const std::string&) -> base::Status {
      if (index == 0) return c.fileA();
      if (index == 1) return c.fileB();
      return {};
    });
    auto svc = NewService(
        "4711", store_, {file("CNT_A", {{"hours", "ulong"}}), file("CNT_B", {{"hours", "ulong"}})},
        outbox::NewDirectDispatcher(conn));
    auto failed = svc->Send({}, {counter("2", "7")});
    ASSERT_FALSE(failed);
    ASSERT_TRUE(svc->Send({}, {counter("2", "8")}));
    // Two files times two documents: a failure of A does not keep B from being tried. Attempts
    // include the failed ones, so indexes 2 and 3 are the second document in every case.
    ASSERT_EQ(conn->attempts(), 4u);
    EXPECT_EQ(conn->Attempt(0).sequence(), 1);
    EXPECT_EQ(conn->Attempt(2).sequence(), c.nextSequence);
    EXPECT_EQ(conn->Attempt(3).sequence(), c.nextSequence);
    // The second document succeeds and keeps its number, so the counter ends one above it: 2 after
    // a number given back, otherwise 3.
    EXPECT_EQ(svc->sequenceNumber(), c.nextSequence + 1);
  }
}

// With the outbox on, a message it stored is taken as surely as one the
// broker accepted: the post succeeds and the number is used. Only a message
// that was neither fails the post.
TEST_F(CountersServiceTest, AStoredMessageIsTakenAndOnlyANeitherFailsThePost) {
  auto dispatcher = std::make_shared<outbox::testing::ScriptedDispatcher>();
  // Calls 0 and 1 are the first document, stored and accepted. Calls 2 and 3 are the second,
  // stored and failed, so that document fails although one of its messages was taken.
  dispatcher->SetResult([](size_t index) -> base::Result<outbox::Handed> {
    switch (index) {
      case 0:
      case 2: return outbox::Handed::kStored;
      case 3: return base::Fail("outbox: disk I/O error");
      default: return outbox::Handed::kAccepted;
    }
  });
  auto svc = NewService("4711", store_,
                        {file("CNT_A", {{"hours", "ulong"}}), file("CNT_B", {{"hours", "ulong"}})},
                        dispatcher);
  ASSERT_TRUE(svc->Send({}, {counter("2", "7")}));
  EXPECT_EQ(logs_.Count("warning", "Failed to send counters for enumeration file via amqp"), 0u);
  EXPECT_EQ(svc->sequenceNumber(), 2);

  auto s = svc->Send({}, {counter("2", "8")});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "outbox: disk I/O error");
  EXPECT_EQ(svc->sequenceNumber(), 3) << "the stored message leaves with number 2";

  auto given = dispatcher->given();
  ASSERT_EQ(given.size(), 4u);
  for (const auto& m : given) {
    EXPECT_EQ(m.address, "pubsub/tavi/toshore/4711/tmx/counters.v1");
    EXPECT_EQ(m.link.Name, "zel-tmx-orvel-counters");
    EXPECT_EQ(m.link.TargetDurability, kxamqp::Durability::kUnsettledState);
  }
  // given() also holds the message whose dispatch failed, so index 3 is CNT_B of the second
  // document and carries that document's number, 2.
  EXPECT_EQ(outbox::testing::ScriptedDispatcher::SequenceOf(given[0]), 1);
  EXPECT_EQ(outbox::testing::ScriptedDispatcher::SequenceOf(given[3]), 2);
}

TEST_F(CountersServiceTest, ConversionFailures) {
  // uint refuses the unsigned 64-bit value: alone it fails the file, beside a
  // good value it only nulls its entry.
  auto svc = service({file("ALL_BAD", {{"hours", "uint"}}),
                      file("SOME_BAD", {{"hours", "uint"}, {"mileage", "double"}})});
  // ALL_BAD has no value left after the conversion, so its build fails and nothing is dispatched
  // for it. SOME_BAD still has mileage and goes out with a warning.
  auto s = svc->Send({}, {counter("1", "1.5"), counter("2", "17")});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Text().starts_with("failed to convert all counters to AMQP payload: "))
      << s.error().Text();
  EXPECT_EQ(
      logs_.Count("warning", "failed to convert some counters to AMQP payload, sending the rest"),
      1u);
  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 1u);
  auto values = countersOf(sent[0]);
  // The refused hours value leaves a null at its place, so mileage stays at index 1 as the file
  // lists it.
  EXPECT_EQ(values[0].type(), proton::NULL_TYPE);
  EXPECT_EQ(proton::get<double>(values[1]), 1.5);
  EXPECT_EQ(svc->sequenceNumber(), 2) << "the message sent used the number";
}

// With one file per document each message stands for a document: 4 threads times 50 posts make 200
// numbers, 1 to 200, and leave the counter at 201.
TEST_F(CountersServiceTest, ConcurrentDocumentsLoseNoAdvanceAndShareNoNumber) {
  auto svc = service({file("CNT_A", {{"hours", "ulong"}})});
  std::vector<std::jthread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // A failed ASSERT returns from this lambda only, ending the thread's posts; the counts below
      // would then fall short as well.
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(svc->Send({}, {counter("2", "1")}));
    });
  }
  // Destroying a jthread joins it, so every post is finished before the counter and the sent
  // messages are read.
  threads.clear();
  EXPECT_EQ(svc->sequenceNumber(), 201);
  std::set<int64_t> numbers;
  for (const auto& m : conn_->sent()) numbers.insert(m.sequence());
  EXPECT_EQ(numbers.size(), 200u) << "two documents carried the same number";
}

}  // namespace
}  // namespace counters
