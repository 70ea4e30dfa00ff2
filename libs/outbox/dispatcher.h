// Dispatcher: the one way the senders (measurements publisher, counters,
// events, open events) hand a message to shore. A sender never decides what
// a failure means; the dispatcher does, from the outcome the connection
// reports (libs/kxamqp/connection.h):
//
//   accepted by the broker                     -> Handed::kAccepted
//   stored durably for a later send, in order  -> Handed::kStored (outbox on)
//   rejected by the broker                     -> error that Is kxamqp::ErrDeliveryRejected
//                                                 (and ErrDeliveryRefused)
//   released or modified by the broker         -> kStored with the outbox on; with it off
//                                                 an error that Is ErrDeliveryRefused
//   neither accepted nor stored                -> any other error; with the outbox off
//                                                 it is the connection's own error
//                                                 (ErrOutcomeUnknown when the message may
//                                                 still arrive, else it did not leave)
//
// NewDirectDispatcher is the dispatcher of a service without an outbox: every
// message goes straight to the connection, exactly as the senders did before
// there was an outbox. Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "libs/base/error.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/connection.h"
#include "libs/kxamqp/message.h"
#include "libs/kxamqp/sender_options.h"

namespace outbox {

// One message as its sender built it, with the link it goes out on.
struct Outgoing {
  std::string address;
  kxamqp::Message message;
  // The sender link; its Name is also the key of the connection's link cache.
  kxamqp::SenderOptions link;
};

enum class Handed {
  kAccepted,  // the broker accepted the message
  kStored,    // durable in the outbox; it leaves, in order, once the link is back
};

class Dispatcher {
 public:
  virtual ~Dispatcher() = default;
  // Hands `message` on under `ctx` (the stop signal and the send's deadline).
  virtual base::Result<Handed> Dispatch(const kxamqp::CallContext& ctx, Outgoing message) = 0;
};

// Sends every message straight over `connection`.
class DirectDispatcher final : public Dispatcher {
 public:
  explicit DirectDispatcher(std::shared_ptr<kxamqp::Connection> connection)
      : connection_(std::move(connection)) {}

  base::Result<Handed> Dispatch(const kxamqp::CallContext& ctx, Outgoing message) override {
    auto sent = connection_->SendWithOpts(ctx, message.link.Name, message.address,
                                          std::move(message.message), &message.link);
    if (!sent) return base::Fail(sent.error());
    return Handed::kAccepted;
  }

 private:
  const std::shared_ptr<kxamqp::Connection> connection_;
};

inline std::shared_ptr<Dispatcher> NewDirectDispatcher(
    std::shared_ptr<kxamqp::Connection> connection) {
  return std::make_shared<DirectDispatcher>(std::move(connection));
}

}  // namespace outbox
