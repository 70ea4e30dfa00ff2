// FakeConnection: a kxamqp::Connection for tests of the publishers. It
// records every send it is given and every message that reached the broker,
// and fails the sends the test asks it to fail. A send failed with an error
// that Is kxamqp::ErrOutcomeUnknown counts as reached: such a message
// reaches the broker although its sender saw a failure.
//
//   auto conn = std::make_shared<kxamqp::testing::FakeConnection>();
//   conn->FailWith(base::Error::New("no connection"));     // every send fails
//   conn->SetOutcome([](size_t index, const std::string&) -> base::Status {
//     return index == 0 ? FakeConnection::OutcomeUnknown() : base::Status{};
//   });
//
// Thread-safety: thread-safe. mu_ guards the outcome and both records; the
// outcome runs under mu_, so it must not call back into the fake.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <proton/scalar.hpp>
#include <proton/types.hpp>

#include "libs/base/mutex.h"
#include "libs/kxamqp/connection.h"
#include "libs/kxamqp/errors.h"

namespace kxamqp::testing {

// One send as the fake was given it.
struct SentMessage {
  std::string name;
  std::string address;
  kxamqp::Message message;
  // The sender options, when the send passed any.
  std::optional<kxamqp::SenderOptions> options;

  // The message's "sequence" application property.
  int64_t sequence() const {
    return proton::get<int64_t>(message.amqp.properties().get("sequence"));
  }
};

class FakeConnection final : public kxamqp::Connection {
 public:
  // Decides the outcome of send number `index` (0-based) to `address`.
  using Outcome = std::function<base::Status(size_t index, const std::string& address)>;

  base::Status Close() override { return {}; }
  base::Status IsOperational() const override { return {}; }
  base::Status Send(const kxamqp::CallContext& ctx, const std::string& name,
                    const std::string& address, kxamqp::Message message) override {
    return SendWithOpts(ctx, name, address, std::move(message), nullptr);
  }
  base::Status SendWithOpts(const kxamqp::CallContext&, const std::string& name,
                            const std::string& address, kxamqp::Message message,
                            const kxamqp::SenderOptions* opts) override {
    // Read as the broker would: a message sent as its bytes is decoded.
    (void)kxamqp::DecodeEncoded(message);
    base::MutexLock lock(mu_);
    const size_t index = attempts_.size();
    attempts_.push_back({name, address, std::move(message),
                         opts ? std::optional<kxamqp::SenderOptions>(*opts) : std::nullopt});
    base::Status result;
    if (outcome_) result = outcome_(index, address);
    if (result || result.error().Is(kxamqp::ErrOutcomeUnknown)) sent_.push_back(index);
    return result;
  }

  // Records the batch and, unless InFlight is on, sends as the default
  // does (one at a time, stopping at a failure). With InFlight on, every
  // message of the batch goes through the outcome even after a failure, as
  // the messages already in flight behind it do on a real connection.
  std::vector<base::Status> SendBatch(const kxamqp::CallContext& ctx, const std::string& name,
                                      const std::string& address,
                                      std::vector<kxamqp::Message> messages,
                                      const kxamqp::SenderOptions* opts) override {
    bool inFlight = false;
    {
      base::MutexLock lock(mu_);
      batches_.push_back(messages.size());
      inFlight = inFlight_;
    }
    if (!inFlight) {
      return Connection::SendBatch(ctx, name, address, std::move(messages), opts);
    }
    std::vector<base::Status> out;
    out.reserve(messages.size());
    for (auto& m : messages) out.push_back(SendWithOpts(ctx, name, address, std::move(m), opts));
    return out;
  }
  void InFlight(bool on) {
    base::MutexLock lock(mu_);
    inFlight_ = on;
  }
  // The size of each batch send so far.
  std::vector<size_t> batches() const {
    base::MutexLock lock(mu_);
    return batches_;
  }

  // The outcome of the sends from now on; none = success.
  void SetOutcome(Outcome outcome) {
    base::MutexLock lock(mu_);
    outcome_ = std::move(outcome);
  }
  // Every send from now on fails with `error`; none = succeeds.
  void FailWith(std::optional<base::Error> error) {
    if (!error) return SetOutcome(nullptr);
    SetOutcome([e = *std::move(error)](size_t, const std::string&) -> base::Status {
      return base::Fail(e);
    });
  }
  // The failure of a send that timed out after the message left.
  static base::Status OutcomeUnknown() {
    return base::Fail(base::Error::WithCauses(
        "context deadline exceeded", {kxamqp::ErrOutcomeUnknown, kxamqp::ErrDeadlineExceeded}));
  }

  // The messages that reached the broker, in order.
  std::vector<SentMessage> sent() const {
    base::MutexLock lock(mu_);
    std::vector<SentMessage> out;
    out.reserve(sent_.size());
    for (size_t index : sent_) out.push_back(attempts_[index]);
    return out;
  }
  // The number of sends so far, failed ones included.
  size_t attempts() const {
    base::MutexLock lock(mu_);
    return attempts_.size();
  }
  // Send number `index` (0-based), failed or not.
  SentMessage Attempt(size_t index) const {
    base::MutexLock lock(mu_);
    return attempts_.at(index);
  }

 private:
  mutable base::Mutex mu_;
  Outcome outcome_ GUARDED_BY(mu_);
  std::deque<SentMessage> attempts_ GUARDED_BY(mu_);
  std::vector<size_t> sent_ GUARDED_BY(mu_);  // indices into attempts_
  std::vector<size_t> batches_ GUARDED_BY(mu_);
  bool inFlight_ GUARDED_BY(mu_) = false;
};

}  // namespace kxamqp::testing
