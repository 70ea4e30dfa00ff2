#include "internal/counters/counters_service.h"

#include <gtest/gtest.h>

#include <thread>

#include <proton/value.hpp>

#include "internal/vendor/counter_signal_store.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/logging/testing/log_capture.h"

namespace counters {
namespace {

using enumeration_files::EnumerationV1;
using enumeration_files::Field;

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

vendor::OperatingDataElement counter(std::string id, std::string_view val) {
  vendor::OperatingDataElement e;
  e.Id = std::move(id);
  e.Value = vendor::OperatingDataValue(val);
  return e;
}

class CountersServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = vendor::NewCounterSignalStore({});
    vendor::SignalList list;
    list.Signals = {{"1", "mileage"}, {"2", "hours"}, {"3", "label"}};
    store_->UpdateSignals(list, "1.0");
  }
  std::unique_ptr<Service> service(enumeration_files::EnumerationFileList files) {
    return NewService("4711", store_, std::move(files), conn_);
  }
  // The "counters" list of a sent message as proton values.
  static std::vector<proton::value> countersOf(const kxamqp::testing::SentMessage& m) {
    auto outer = proton::get<std::vector<proton::value>>(m.message.amqp.body());
    auto map = proton::get<std::map<std::string, proton::value>>(outer.at(0));
    return proton::get<std::vector<proton::value>>(map.at("counters"));
  }

  logging::testing::LogCapture logs_;
  std::shared_ptr<vendor::CounterSignalStore> store_;
  std::shared_ptr<kxamqp::testing::FakeConnection> conn_ =
      std::make_shared<kxamqp::testing::FakeConnection>();
};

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
    EXPECT_EQ(m.sequence(), 1);
  }
  auto a = countersOf(sent[0]);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(proton::get<uint64_t>(a[0]), 9u);  // the later value of id 2 wins
  EXPECT_EQ(proton::get<double>(a[1]), 12.5);
  auto b = countersOf(sent[1]);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(proton::get<std::string>(b[0]), "-4");
  EXPECT_EQ(b[1].type(), proton::NULL_TYPE);
  EXPECT_EQ(svc->sequenceNumber(), 2);
}

TEST_F(CountersServiceTest, StoreNotReadyIgnoresTheDocument) {
  auto empty = std::shared_ptr<vendor::CounterSignalStore>(vendor::NewCounterSignalStore({}));
  auto svc = NewService("4711", empty, {file("CNT_A", {{"hours", "ulong"}})}, conn_);
  EXPECT_TRUE(svc->Send({}, {counter("2", "7")}));
  EXPECT_EQ(conn_->attempts(), 0u);
  EXPECT_EQ(svc->sequenceNumber(), 1);
  EXPECT_EQ(logs_.Count("warning", "counters signals store not ready counters ignored"), 1u);
}

TEST_F(CountersServiceTest, UnknownIdsAreLoggedAndAllNullListsStillSent) {
  auto svc = service({file("CNT_A", {{"hours", "ulong"}})});
  ASSERT_TRUE(svc->Send({}, {counter("99", "1"), counter("007", "2")}));
  // The exact texts that existing log searches look for, misspelling included.
  EXPECT_EQ(logs_.Count("warning", "recieved counter with unknown signal id '99' and ignored"),
            1u);
  EXPECT_EQ(logs_.Count("warning", "recieved counter with unknown signal id '007' and ignored"),
            1u);
  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(countersOf(sent[0])[0].type(), proton::NULL_TYPE);
  EXPECT_EQ(svc->sequenceNumber(), 2);
}

TEST_F(CountersServiceTest, FailedFileKeepsSequenceAndOthersAreStillSent) {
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
  EXPECT_EQ(logs_.Count("error", "Failed to send message to AMQP queue"), 1u);
  EXPECT_EQ(svc->sequenceNumber(), 1);
  // The next document goes out with the same number.
  ASSERT_TRUE(svc->Send({}, {counter("2", "8")}));
  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 3u);
  for (const auto& m : sent) EXPECT_EQ(m.sequence(), 1);
  EXPECT_EQ(svc->sequenceNumber(), 2);
}

// A send that timed out after its message left fails the post, yet the
// broker may still deliver the message: the retry must carry the same
// sequence number, so that the shore sees the repeat.
TEST_F(CountersServiceTest, RetryAfterAnUnknownOutcomeRepeatsTheSequence) {
  conn_->SetOutcome([](size_t index, const std::string&) -> base::Status {
    if (index == 0) return kxamqp::testing::FakeConnection::OutcomeUnknown();
    return {};
  });
  auto svc = service({file("CNT_A", {{"hours", "ulong"}})});
  auto failed = svc->Send({}, {counter("2", "7")});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(kxamqp::ErrOutcomeUnknown));
  ASSERT_TRUE(svc->Send({}, {counter("2", "7")}));
  auto sent = conn_->sent();
  ASSERT_EQ(sent.size(), 2u) << "the timed-out message arrived as well";
  EXPECT_EQ(sent[0].sequence(), 1);
  EXPECT_EQ(sent[1].sequence(), 1);
  EXPECT_EQ(countersOf(sent[0])[0].type(), countersOf(sent[1])[0].type());
  EXPECT_EQ(svc->sequenceNumber(), 2);
}

TEST_F(CountersServiceTest, ConversionFailures) {
  // uint refuses the unsigned 64-bit value: alone it fails the file, beside a
  // good value it only nulls its entry.
  auto svc = service({file("ALL_BAD", {{"hours", "uint"}}),
                      file("SOME_BAD", {{"hours", "uint"}, {"mileage", "double"}})});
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
  EXPECT_EQ(values[0].type(), proton::NULL_TYPE);
  EXPECT_EQ(proton::get<double>(values[1]), 1.5);
  EXPECT_EQ(svc->sequenceNumber(), 1);
}

TEST_F(CountersServiceTest, ConcurrentDocumentsLoseNoAdvance) {
  auto svc = service({file("CNT_A", {{"hours", "ulong"}})});
  std::vector<std::jthread> threads;
  threads.reserve(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ASSERT_TRUE(svc->Send({}, {counter("2", "1")}));
    });
  }
  threads.clear();
  EXPECT_EQ(svc->sequenceNumber(), 201);
}

}  // namespace
}  // namespace counters
