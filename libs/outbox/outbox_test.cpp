#include "libs/outbox/outbox.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/base/mutex.h"
#include "libs/base/testing/test_clock.h"
#include "libs/base/testing/wait_until.h"
#include "libs/kxamqp/errors.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/metrics/testing/counting_recorder.h"
#include "libs/outbox/testing/outbox_testing.h"

namespace outbox {
namespace {

using namespace std::chrono_literals;
using kxamqp::testing::FakeConnection;
using testing::TempDir;
using testing::TestMessage;

// The fake connection with a switch for IsOperational, as the link goes
// down and comes back.
class SwitchedConnection final : public kxamqp::Connection {
 public:
  base::Status Close() override { return {}; }
  base::Status IsOperational() const override {
    if (up_) return {};
    return base::Fail(kxamqp::ErrNoConnection);
  }
  base::Status Send(const kxamqp::CallContext& ctx, const std::string& name,
                    const std::string& address, kxamqp::Message message) override {
    return SendWithOpts(ctx, name, address, std::move(message), nullptr);
  }
  base::Status SendWithOpts(const kxamqp::CallContext& ctx, const std::string& name,
                            const std::string& address, kxamqp::Message message,
                            const kxamqp::SenderOptions* opts) override {
    return fake.SendWithOpts(ctx, name, address, std::move(message), opts);
  }
  std::vector<base::Status> SendBatch(const kxamqp::CallContext& ctx, const std::string& name,
                                      const std::string& address,
                                      std::vector<kxamqp::Message> messages,
                                      const kxamqp::SenderOptions* opts) override {
    return fake.SendBatch(ctx, name, address, std::move(messages), opts);
  }
  void SetUp(bool up) {
    up_ = up;
    fake.FailWith(up ? std::nullopt : std::optional<base::Error>(kxamqp::ErrNoConnection));
  }

  FakeConnection fake;

 private:
  std::atomic<bool> up_{true};
};

// Refusals as the connection reports them.
base::Status Rejected() {
  return base::Fail(
      base::Error::WithCauses("message rejected by the broker: amqp:invalid-field",
                              {kxamqp::ErrDeliveryRefused, kxamqp::ErrDeliveryRejected}));
}
base::Status Released() {
  return base::Fail(
      base::Error::WithCauses("message released by the broker", {kxamqp::ErrDeliveryRefused}));
}

class OutboxTest : public ::testing::Test {
 protected:
  OutboxTest() {
    auto store = Store::Open(
        {.directory = dir_.path().string(), .maxBytes = 16 << 20, .maxAge = 3h, .clock = &clock_});
    EXPECT_TRUE(store.has_value());
    outbox_ = std::make_shared<Outbox>(
        OutboxOptions{conn_, std::move(*store), &clock_, std::chrono::seconds(1), 4});
  }

  base::Result<Handed> dispatch(const std::string& address, int64_t sequence) {
    return outbox_->Dispatch(kxamqp::CallContext::Background(), TestMessage(address, sequence));
  }
  // The (address, sequence) of every message that reached the broker.
  std::vector<std::pair<std::string, int64_t>> delivered() const {
    std::vector<std::pair<std::string, int64_t>> out;
    for (const auto& m : conn_->fake.sent()) out.emplace_back(m.address, m.sequence());
    return out;
  }

  TempDir dir_;
  base::testing::TestClock clock_;
  std::shared_ptr<SwitchedConnection> conn_ = std::make_shared<SwitchedConnection>();
  std::shared_ptr<Outbox> outbox_;
};

// What the dispatch makes of each outcome of a direct send.
TEST_F(OutboxTest, DispatchTellsAcceptedStoredAndRefused) {
  struct Case {
    const char* name;
    base::Status outcome;
    std::optional<Handed> handed;  // none: an error
    bool kept;
  };
  const std::vector<Case> cases = {
      {"accepted", {}, Handed::kAccepted, false},
      {"no connection", base::Fail(kxamqp::ErrNoConnection), Handed::kStored, true},
      {"outcome unknown", FakeConnection::OutcomeUnknown(), Handed::kStored, true},
      {"transport failure", base::Fail(base::Error::New("amqp error detected")), Handed::kStored,
       true},
      {"released", Released(), Handed::kStored, true},
      {"rejected", Rejected(), std::nullopt, false},
  };
  int64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = std::string("addr-") + c.name;
    conn_->fake.SetOutcome([&](size_t, const std::string&) { return c.outcome; });
    auto handed = dispatch(address, ++sequence);
    if (c.handed) {
      ASSERT_TRUE(handed) << handed.error().Text();
      EXPECT_EQ(*handed, *c.handed);
    } else {
      ASSERT_FALSE(handed);
      EXPECT_TRUE(handed.error().Is(kxamqp::ErrDeliveryRejected));
    }
    EXPECT_EQ(outbox_->store().Holds(address), c.kept);
  }
}

TEST_F(OutboxTest, KeepsOrderPerAddressAndDrainsOldestFirst) {
  conn_->SetUp(false);
  ASSERT_EQ(*dispatch("a", 1), Handed::kStored);
  ASSERT_EQ(*dispatch("b", 1), Handed::kStored);
  conn_->SetUp(true);
  // Up again, but "a" and "b" have messages waiting: new ones queue behind
  // them without a send; "c" has none and goes straight out.
  ASSERT_EQ(*dispatch("a", 2), Handed::kStored);
  ASSERT_EQ(*dispatch("c", 1), Handed::kAccepted);
  EXPECT_EQ(conn_->fake.attempts(), 3u) << "two failed sends while down, then c";

  auto taken = outbox_->drainOnce({});
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 3u);
  using Sent = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(delivered(), (Sent{{"c", 1}, {"a", 1}, {"a", 2}, {"b", 1}})) << "in order per address";
  EXPECT_TRUE(outbox_->store().Empty());
  // Drained: the direct path again.
  ASSERT_EQ(*dispatch("a", 3), Handed::kAccepted);

  // Sent as built: the drained message is the one the sender made.
  const auto attempts = conn_->fake.attempts();
  const auto original = TestMessage("a", 1);
  bool found = false;
  for (size_t i = 0; i < attempts; ++i) {
    auto m = conn_->fake.Attempt(i);
    if (m.address != "a" || m.sequence() != 1 || !m.options) continue;
    found = true;
    EXPECT_EQ(m.message.amqp.encode(), original.message.amqp.encode());
    EXPECT_EQ(m.name, "a-link");
    EXPECT_EQ(m.options->Capabilities, original.link.Capabilities);
    EXPECT_EQ(m.options->TargetDurability, kxamqp::Durability::kUnsettledState);
  }
  EXPECT_TRUE(found);
}

TEST_F(OutboxTest, DrainDeletesOnlyWhatTheBrokerTookAndDropsTheRefused) {
  conn_->SetUp(false);
  for (int64_t i = 1; i <= 4; ++i) ASSERT_EQ(*dispatch("a", i), Handed::kStored);
  conn_->SetUp(true);
  // Counting the attempts of this drain: 1 accepted, 2 refused, 3 unknown.
  const size_t before = conn_->fake.attempts();
  conn_->fake.SetOutcome([&](size_t index, const std::string&) -> base::Status {
    if (index == before + 1) return Rejected();
    if (index == before + 2) return FakeConnection::OutcomeUnknown();
    return {};
  });
  auto taken = outbox_->drainOnce({});
  ASSERT_FALSE(taken) << "the unknown outcome stops the turn";
  EXPECT_EQ(outbox_->Stats().messages, 2u) << "3 (unknown) and 4 stay";
  EXPECT_EQ(outbox_->Stats().droppedRejected, 1u);

  // The next turn sends 3 again, then 4: 3 may reach the shore twice, with
  // the same sequence.
  taken = outbox_->drainOnce({});
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, 2u);
  using Sent = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(delivered(), (Sent{{"a", 1}, {"a", 3}, {"a", 3}, {"a", 4}}));
  EXPECT_TRUE(outbox_->store().Empty());
}

// A message the broker releases (or modifies) may be taken later: it and
// every message after it stay and go again, in order; nothing is counted
// rejected. (A message behind it that was already in flight and accepted
// arrives again after it, with its sequence.)
TEST_F(OutboxTest, AReleasedMessageIsKeptAndSentLaterInOrder) {
  conn_->SetUp(false);
  for (int64_t i = 1; i <= 3; ++i) ASSERT_EQ(*dispatch("a", i), Handed::kStored);
  conn_->SetUp(true);
  const size_t before = conn_->fake.attempts();
  conn_->fake.SetOutcome([&](size_t index, const std::string&) -> base::Status {
    if (index == before + 1) return Released();
    return {};
  });
  ASSERT_FALSE(outbox_->drainOnce({})) << "the release ends the turn";
  EXPECT_EQ(outbox_->Stats().messages, 2u);
  EXPECT_EQ(outbox_->Stats().droppedRejected, 0u);
  const size_t retried = conn_->fake.attempts();
  ASSERT_TRUE(outbox_->drainOnce({}));
  EXPECT_TRUE(outbox_->store().Empty());
  ASSERT_EQ(conn_->fake.attempts(), retried + 2);
  EXPECT_EQ(conn_->fake.Attempt(retried).sequence(), 2);
  EXPECT_EQ(conn_->fake.Attempt(retried + 1).sequence(), 3);
  EXPECT_EQ(delivered().front(), (std::pair<std::string, int64_t>{"a", 1}));
}

// Runs of one link go out as one batch each, in the stored order per
// address.
TEST_F(OutboxTest, SendsEachRunOfOneLinkAsABatchInOrder) {
  conn_->SetUp(false);
  const std::vector<std::pair<std::string, int64_t>> stored = {
      {"a", 1}, {"a", 2}, {"b", 1}, {"a", 3}};
  for (const auto& [address, sequence] : stored) {
    ASSERT_EQ(*dispatch(address, sequence), Handed::kStored);
  }
  conn_->SetUp(true);
  const size_t before = conn_->fake.batches().size();
  auto& recorder = metrics::testing::CountingRecorder::Installed();
  const uint64_t sentBefore = recorder.OutboxSent("measurements");
  auto taken = outbox_->drainOnce({});
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(*taken, 4u);
  EXPECT_EQ(recorder.OutboxSent("measurements"), sentBefore + 4) << "each counted as sent";
  auto batches = conn_->fake.batches();
  batches.erase(batches.begin(), batches.begin() + static_cast<ptrdiff_t>(before));
  EXPECT_EQ(batches, (std::vector<size_t>{3, 1}));
  using Sent = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(delivered(), (Sent{{"a", 1}, {"a", 2}, {"a", 3}, {"b", 1}}));
  EXPECT_TRUE(outbox_->store().Empty());
}

// A link that fails (its attach refused, its sends failing) holds back
// only its own address: the others drain in the same turn, and it keeps
// its messages in order until it works again.
TEST_F(OutboxTest, AFailingLinkHoldsBackOnlyItsOwnAddress) {
  conn_->SetUp(false);
  const std::vector<std::pair<std::string, int64_t>> stored = {
      {"a", 1}, {"b", 1}, {"a", 2}, {"c", 1}, {"b", 2}};
  for (const auto& [address, sequence] : stored) {
    ASSERT_EQ(*dispatch(address, sequence), Handed::kStored);
  }
  conn_->SetUp(true);
  conn_->fake.SetOutcome([](size_t, const std::string& address) -> base::Status {
    if (address == "a") return base::Fail(base::Error::New("amqp:not-found"));
    return {};
  });
  EXPECT_FALSE(outbox_->drainOnce({})) << "a's link failed";
  EXPECT_FALSE(outbox_->store().Holds("b"));
  EXPECT_FALSE(outbox_->store().Holds("c"));
  EXPECT_EQ(outbox_->Stats().messages, 2u) << "a's two wait";

  conn_->fake.SetOutcome(nullptr);
  ASSERT_TRUE(outbox_->drainOnce({}));
  EXPECT_TRUE(outbox_->store().Empty());
  using Sent = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(delivered(), (Sent{{"b", 1}, {"b", 2}, {"c", 1}, {"a", 1}, {"a", 2}}));
}

// With messages in flight behind a failure, their outcomes do not count:
// the failed one and every one after it stay, and go again in order; a
// refusal before the failure is dropped.
TEST_F(OutboxTest, AFailureMidBatchKeepsItAndAllAfterItEvenIfTaken) {
  struct Case {
    const char* name;
    base::Status failure;
  };
  const std::vector<Case> cases = {
      {"outcome unknown", FakeConnection::OutcomeUnknown()},
      {"connection lost", base::Fail(base::Error::New("amqp error detected"))},
  };
  int64_t sequence = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = std::string("addr-") + c.name;
    conn_->SetUp(false);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(*dispatch(address, sequence + i + 1), Handed::kStored);
    conn_->SetUp(true);
    conn_->fake.InFlight(true);
    // The batch: accepted, refused, failed, accepted (it was in flight).
    const size_t before = conn_->fake.attempts();
    const uint64_t rejected = outbox_->Stats().droppedRejected;
    conn_->fake.SetOutcome([&](size_t index, const std::string&) -> base::Status {
      if (index == before + 1) return Rejected();
      if (index == before + 2) return c.failure;
      return {};
    });
    auto taken = outbox_->drainOnce({});
    ASSERT_FALSE(taken) << "the failure stops the turn";
    EXPECT_EQ(conn_->fake.attempts(), before + 4);
    EXPECT_EQ(outbox_->Stats().messages, 2u) << "the failed one and the one after it stay";
    EXPECT_EQ(outbox_->Stats().droppedRejected, rejected + 1);

    conn_->fake.SetOutcome(nullptr);
    taken = outbox_->drainOnce({});
    ASSERT_TRUE(taken) << taken.error().Text();
    EXPECT_EQ(*taken, 2u);
    EXPECT_TRUE(outbox_->store().Empty());
    // Sent again in order, with their sequences.
    EXPECT_EQ(conn_->fake.Attempt(before + 4).sequence(), sequence + 3);
    EXPECT_EQ(conn_->fake.Attempt(before + 5).sequence(), sequence + 4);
    conn_->fake.InFlight(false);
    sequence += 4;
  }
}

// Once stopped, every message is kept without a send (its commit waits for
// the close) and is there, whole and in order, for the next run.
TEST_F(OutboxTest, StoresWithoutASendOnceStoppedAndKeepsItAcrossTheClose) {
  std::stop_source stop;
  stop.request_stop();
  constexpr int64_t kPending = 1000;
  for (int64_t i = 1; i <= kPending; ++i) {
    auto handed = outbox_->Dispatch({stop.get_token(), std::nullopt}, TestMessage("ev", i, 200));
    ASSERT_TRUE(handed);
    ASSERT_EQ(*handed, Handed::kStored);
  }
  EXPECT_EQ(conn_->fake.attempts(), 0u);
  outbox_.reset();

  auto store = Store::Open(
      {.directory = dir_.path().string(), .maxBytes = 16 << 20, .maxAge = 3h, .clock = &clock_});
  ASSERT_TRUE(store);
  auto kept = (*store)->Oldest(kPending + 1);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), static_cast<size_t>(kPending));
  for (int64_t i = 0; i < kPending; ++i) {
    EXPECT_EQ(proton::get<int64_t>((*kept)[i].message.message.amqp.properties().get("sequence")),
              i + 1);
  }
}

// The drain task: it waits while the link is down, drains once it is up,
// and drops what grew older than max_age on the way.
TEST_F(OutboxTest, DrainTaskSendsOnceTheLinkIsBackAndDropsTheExpired) {
  conn_->SetUp(false);
  ASSERT_EQ(*dispatch("a", 1), Handed::kStored);
  clock_.Advance(2h);
  for (int64_t i = 2; i <= 6; ++i) ASSERT_EQ(*dispatch("a", i), Handed::kStored);

  base::StopScope scope;
  outbox_->Start(scope);
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(1h + 1s);  // message 1 is now older than 3 hours
  ASSERT_TRUE(base::testing::WaitUntil([&] { return outbox_->Stats().droppedExpired == 1; }, 30s));
  EXPECT_TRUE(delivered().empty()) << "nothing leaves while the link is down";

  conn_->SetUp(true);
  ASSERT_TRUE(base::testing::WaitUntil(
      [&] {
        clock_.Advance(1s);
        return outbox_->store().Empty();
      },
      30s));
  using Sent = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(delivered(), (Sent{{"a", 2}, {"a", 3}, {"a", 4}, {"a", 5}, {"a", 6}}));
  scope.Stop();
  scope.Wait();
}

// A send that hangs until its stop, as on a broker that does not answer;
// Release ends it too, so that a failing test does not hang.
class HangingConnection final : public kxamqp::Connection {
 public:
  base::Status Close() override { return {}; }
  base::Status IsOperational() const override { return {}; }
  base::Status Send(const kxamqp::CallContext& ctx, const std::string& name,
                    const std::string& address, kxamqp::Message message) override {
    return SendWithOpts(ctx, name, address, std::move(message), nullptr);
  }
  base::Status SendWithOpts(const kxamqp::CallContext& ctx, const std::string&, const std::string&,
                            kxamqp::Message, const kxamqp::SenderOptions*) override {
    ++sends;
    base::MutexLock lock(mu_);
    (void)cv_.Wait(lock, ctx.stop, [&]() REQUIRES(mu_) { return released_; });
    return base::Fail(kxamqp::ErrCanceled);
  }
  void Release() {
    {
      base::MutexLock lock(mu_);
      released_ = true;
    }
    cv_.NotifyAll();
  }
  std::atomic<int> sends{0};

 private:
  base::Mutex mu_;
  base::StopCondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
};

// Sends that succeed, but the first waits until the test lets it go and
// then fails, as a send on a link that breaks under it.
class FirstSendFailsLate final : public kxamqp::Connection {
 public:
  base::Status Close() override { return {}; }
  base::Status IsOperational() const override { return {}; }
  base::Status Send(const kxamqp::CallContext& ctx, const std::string& name,
                    const std::string& address, kxamqp::Message message) override {
    return SendWithOpts(ctx, name, address, std::move(message), nullptr);
  }
  base::Status SendWithOpts(const kxamqp::CallContext& ctx, const std::string& name,
                            const std::string& address, kxamqp::Message message,
                            const kxamqp::SenderOptions* opts) override {
    if (sends.fetch_add(1) == 0) {
      base::MutexLock lock(mu_);
      (void)cv_.Wait(lock, ctx.stop, [&]() REQUIRES(mu_) { return released_; });
      return base::Fail(base::Error::New("amqp error detected"));
    }
    return fake.SendWithOpts(ctx, name, address, std::move(message), opts);
  }
  std::vector<base::Status> SendBatch(const kxamqp::CallContext& ctx, const std::string& name,
                                      const std::string& address,
                                      std::vector<kxamqp::Message> messages,
                                      const kxamqp::SenderOptions* opts) override {
    return fake.SendBatch(ctx, name, address, std::move(messages), opts);
  }
  void Release() {
    {
      base::MutexLock lock(mu_);
      released_ = true;
    }
    cv_.NotifyAll();
  }
  std::atomic<int> sends{0};
  FakeConnection fake;

 private:
  base::Mutex mu_;
  base::StopCondVar cv_;
  bool released_ GUARDED_BY(mu_) = false;
};

// Two senders on one address, the first send in flight and then failing:
// the second message neither overtakes it nor is stored ahead of it, and
// the shore receives them in order; another address is not held up.
TEST(OutboxOrderTest, TwoSendersOnOneAddressKeepTheirOrderWhenTheFirstSendFails) {
  TempDir dir;
  base::testing::TestClock clock;
  auto store = Store::Open(
      {.directory = dir.path().string(), .maxBytes = 16 << 20, .maxAge = 3h, .clock = &clock});
  ASSERT_TRUE(store.has_value());
  auto conn = std::make_shared<FirstSendFailsLate>();
  Outbox outbox(OutboxOptions{conn, std::move(*store), &clock});
  std::atomic<int> first{-1};
  std::atomic<int> second{-1};
  auto handed = [](const base::Result<Handed>& h) { return h ? static_cast<int>(*h) : -2; };
  std::jthread one([&] {
    first = handed(outbox.Dispatch(kxamqp::CallContext::Background(), TestMessage("a", 1)));
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return conn->sends.load() == 1; }, 30s));
  std::jthread two([&] {
    second = handed(outbox.Dispatch(kxamqp::CallContext::Background(), TestMessage("a", 2)));
  });
  const bool waits = base::testing::WaitUntil(
      [&] { return outbox.TEST_Waiting("a") == 1 || second.load() != -1; }, 30s);
  // Another address flows while "a" is held.
  auto other = outbox.Dispatch(kxamqp::CallContext::Background(), TestMessage("b", 1));
  conn->Release();
  one.join();
  two.join();
  ASSERT_TRUE(waits);
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(*other, Handed::kAccepted);
  EXPECT_EQ(first.load(), static_cast<int>(Handed::kStored));
  EXPECT_EQ(second.load(), static_cast<int>(Handed::kStored)) << "behind the first, not sent";

  ASSERT_TRUE(outbox.drainOnce({}));
  std::vector<std::pair<std::string, int64_t>> delivered;
  for (const auto& m : conn->fake.sent()) delivered.emplace_back(m.address, m.sequence());
  using Sent = std::vector<std::pair<std::string, int64_t>>;
  EXPECT_EQ(delivered, (Sent{{"b", 1}, {"a", 1}, {"a", 2}}));
}

// The service begins to stop: a send hanging on the broker ends at once and
// its message is kept, and what comes after is kept without a send.
TEST(OutboxStopSendingTest, EndsASendInProgressAndKeepsWhatFollows) {
  TempDir dir;
  base::testing::TestClock clock;
  auto store = Store::Open(
      {.directory = dir.path().string(), .maxBytes = 16 << 20, .maxAge = 3h, .clock = &clock});
  ASSERT_TRUE(store.has_value());
  auto conn = std::make_shared<HangingConnection>();
  Outbox outbox(OutboxOptions{conn, std::move(*store), &clock});
  std::atomic<int> handed{-1};
  std::jthread sender([&] {
    auto h = outbox.Dispatch(kxamqp::CallContext::Background(), TestMessage("a", 1));
    handed = h ? static_cast<int>(*h) : -2;
  });
  ASSERT_TRUE(base::testing::WaitUntil([&] { return conn->sends.load() == 1; }, 30s));
  outbox.StopSending();
  const bool ended = base::testing::WaitUntil([&] { return handed.load() != -1; }, 30s);
  if (!ended) conn->Release();  // a failure, not a hang
  sender.join();
  EXPECT_TRUE(ended) << "the send in progress went on";
  EXPECT_EQ(handed.load(), static_cast<int>(Handed::kStored));
  auto later = outbox.Dispatch(kxamqp::CallContext::Background(), TestMessage("b", 1));
  ASSERT_TRUE(later.has_value()) << later.error().Text();
  EXPECT_EQ(*later, Handed::kStored);
  EXPECT_EQ(conn->sends.load(), 1) << "kept without a send";
  EXPECT_TRUE(outbox.store().Holds("a"));
  EXPECT_TRUE(outbox.store().Holds("b"));
}

}  // namespace
}  // namespace outbox
