// The envelope every outgoing tmx message shares: to and subject (both the
// address), creation time, ttl, priority and the application properties
// "x-generated-by", "sequence" and "designation". Callers add what differs
// (durability, "tmx-message-type", the payload) and Build.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "libs/kxamqp/message_builder.h"
#include "libs/kxamqp/sender_options.h"

namespace builders {

kxamqp::MessageBuilder NewEnvelope(const std::string& address,
                                   std::chrono::system_clock::time_point created,
                                   std::chrono::milliseconds ttl, int64_t sequence,
                                   const std::string& rollingStockNumber);

// What a message on the events address (an event, the open events) varies.
struct EventsEnvelope {
  std::string address;
  std::chrono::system_clock::time_point created;
  std::chrono::milliseconds ttl{0};
  int64_t sequence = 0;
  std::string rollingStockNumber;
  std::string_view messageType;  // the "tmx-message-type"
};

// The envelope of a message on the events address: durable, with its type.
kxamqp::MessageBuilder NewEventsEnvelope(const EventsEnvelope& envelope);

// The events link, whose termini keep their unsettled state.
kxamqp::SenderOptions EventsLink();

}  // namespace builders
