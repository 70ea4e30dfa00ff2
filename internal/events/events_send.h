// SendEventsMessage: the one step by which a message of the events address
// leaves, for both kinds that share it (an event, the open events): its
// payload goes into the events envelope and is handed to the dispatcher on
// the events link. The callers keep their own sequence numbers; a message
// that could not be built is never handed on.
//
// Thread-safe as far as the dispatcher is.
#pragma once

#include <stop_token>

#include "libs/base/error.h"
#include "libs/base/value.h"
#include "libs/outbox/dispatcher.h"
#include "libs/tmx_amqp/builders/envelope.h"

namespace events {

base::Result<outbox::Handed> SendEventsMessage(outbox::Dispatcher& dispatcher, std::stop_token stop,
                                               const builders::EventsEnvelope& envelope,
                                               const base::Value& payload);

}  // namespace events
