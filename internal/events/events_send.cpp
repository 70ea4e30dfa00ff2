/*
 * Builds a message from an events envelope and a payload and hands it to the dispatcher on the
 * events link; a build error goes back to the caller before anything is dispatched.
 */
#include "internal/events/events_send.h"

#include <optional>
#include <utility>

#include "libs/kxamqp/call_context.h"
#include "libs/kxamqp/message_builder.h"

namespace events {

base::Result<outbox::Handed> SendEventsMessage(outbox::Dispatcher& dispatcher, std::stop_token stop,
                                               const builders::EventsEnvelope& envelope,
                                               const base::Value& payload) {
  auto message = builders::NewEventsEnvelope(envelope).WithPayload(payload).Build();
  if (!message) return base::Fail(message.error());
  // The target address is taken from the same envelope, so a caller states it only once.
  return dispatcher.Dispatch(kxamqp::CallContext{std::move(stop), std::nullopt},
                             outbox::Outgoing{.address = envelope.address,
                                              .message = std::move(*message),
                                              .link = builders::EventsLink()});
}

}  // namespace events
