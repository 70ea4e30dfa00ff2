// Test helper: a Connection that records every message that reaches the
// broker and fails the sends the test asks it to fail. A send failed with an
// error that Is kxamqp::ErrOutcomeUnknown is recorded too: such a message
// reaches the broker although its sender saw a failure. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <proton/scalar.hpp>
#include <proton/types.hpp>

#include "libs/kxamqp/connection.h"
#include "libs/kxamqp/errors.h"

namespace tmxfake {

struct SentMessage {
  std::string name;
  std::string address;
  kxamqp::Message message;
  kxamqp::SenderOptions opts;

  int64_t sequence() const {
    return proton::get<int64_t>(message.amqp.properties().get("sequence"));
  }
};

class FakeConnection final : public kxamqp::Connection {
 public:
  // Decides the outcome of send number `index` (0-based); none = success.
  // OutcomeUnknown() gives the failure of a send that timed out after the
  // message left.
  std::function<base::Status(size_t index, const std::string& address)> outcome;

  base::Status Close() override { return {}; }
  base::Status IsOperational() const override { return {}; }
  base::Status Send(const kxamqp::CallContext& ctx, const std::string& name,
                    const std::string& address, kxamqp::Message message) override {
    return SendWithOpts(ctx, name, address, std::move(message), nullptr);
  }
  base::Status SendWithOpts(const kxamqp::CallContext&, const std::string& name,
                            const std::string& address, kxamqp::Message message,
                            const kxamqp::SenderOptions* opts) override {
    std::lock_guard lock(mu_);
    const size_t index = attempts_++;
    base::Status result;
    if (outcome) result = outcome(index, address);
    if (result || result.error().Is(kxamqp::ErrOutcomeUnknown)) {
      sent_.push_back({name, address, std::move(message), opts ? *opts : kxamqp::SenderOptions{}});
    }
    return result;
  }

  static base::Status OutcomeUnknown() {
    return base::Fail(base::Error::WithCauses("context deadline exceeded",
                                              {kxamqp::ErrOutcomeUnknown, kxamqp::ErrDeadlineExceeded}));
  }

  // The messages that reached the broker, in order.
  std::vector<SentMessage> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  size_t attempts() const {
    std::lock_guard lock(mu_);
    return attempts_;
  }

 private:
  mutable std::mutex mu_;
  size_t attempts_ = 0;
  std::vector<SentMessage> sent_;
};

}  // namespace tmxfake
