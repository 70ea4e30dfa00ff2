// Connection: the AMQP connection that every publisher of a service shares.
//
// SendWithOpts sends one message over a sender link cached under `name`
// (opened on first use with `opts`, to `address`) and returns when the
// broker has settled it or the send failed; it never blocks longer than the
// link-open limit plus the send time-out, and fails at once with
// ErrNoConnection while the connection is down or ErrDestroyed after Close.
// A send whose deadline passed after the message was handed to the transport
// fails with an error that Is ErrOutcomeUnknown (and ErrDeadlineExceeded):
// the broker may still take the message; so does one the broker settled
// without a known outcome. A delivery the broker settled as rejected,
// released or modified fails with an error that Is ErrDeliveryRefused (the
// broker has it and did not take it; the connection stays up). Any other
// failure means the message did not leave.
// SendBatch sends a run of messages over one link and classifies each the
// same way. Close ends the connection for good. All operations are
// thread-safe.
#pragma once

#include <string>
#include <vector>

#include "libs/base/error.h"
#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/connection_status.h"
#include "libs/kxamqp/errors.h"
#include "libs/kxamqp/message.h"
#include "libs/kxamqp/sender_options.h"

namespace kxamqp {

class Connection {
 public:
  virtual ~Connection() = default;

  virtual base::Status Close() = 0;
  // ErrDestroyed after Close, ErrNoConnection while not connected, else none.
  virtual base::Status IsOperational() const = 0;
  // SendWithOpts with no sender options.
  virtual base::Status Send(const CallContext& ctx, const std::string& name,
                            const std::string& address, Message message) = 0;
  // `opts` may be null; it is read, not kept.
  virtual base::Status SendWithOpts(const CallContext& ctx, const std::string& name,
                                    const std::string& address, Message message,
                                    const SenderOptions* opts) = 0;
  // Sends `messages` in order over the link `name` (as SendWithOpts would,
  // one after another) and returns one status per message, classified as
  // SendWithOpts classifies it. At the first failure that is not a refusal
  // the batch stops: the messages after it that did not leave fail with
  // ErrBatchStopped. An implementation may keep several messages in flight
  // at once. This one sends them one at a time.
  virtual std::vector<base::Status> SendBatch(const CallContext& ctx, const std::string& name,
                                              const std::string& address,
                                              std::vector<Message> messages,
                                              const SenderOptions* opts) {
    std::vector<base::Status> out;
    out.reserve(messages.size());
    bool stopped = false;
    for (Message& message : messages) {
      if (stopped) {
        out.push_back(base::Fail(ErrBatchStopped));
        continue;
      }
      out.push_back(SendWithOpts(ctx, name, address, std::move(message), opts));
      stopped = !out.back() && !out.back().error().Is(ErrDeliveryRefused);
    }
    return out;
  }
  // Whether the connection is up, since when, and its last error. A
  // connection that keeps no record reports only IsOperational.
  virtual ConnectionState State() const {
    ConnectionState state;
    state.connected = IsOperational().has_value();
    return state;
  }
};

}  // namespace kxamqp
