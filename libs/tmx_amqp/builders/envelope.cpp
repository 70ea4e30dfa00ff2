/*
 * Gives outgoing messages one common base of addressing, timing and application properties, and
 * lets the events variant put durability and a message type on top. NewEventsEnvelope calls
 * NewEnvelope first and adds only what differs, so a property added to the base reaches event
 * messages too. Both return a builder, not a built message.
 */
#include "libs/tmx_amqp/builders/envelope.h"

#include "libs/tmx_amqp/builders/addresses.h"

namespace builders {

kxamqp::MessageBuilder NewEnvelope(const std::string& address,
                                   std::chrono::system_clock::time_point created,
                                   std::chrono::milliseconds ttl, int64_t sequence,
                                   const std::string& rollingStockNumber) {
  kxamqp::MessageBuilder builder = kxamqp::NewMessageBuilder();
  builder.WithTo(address)
      .WithSubject(address)
      .WithCreationTimestamp(created)
      .WithTTL(ttl)
      .WithPriority(kPriority)
      .WithProperty(std::string(kGeneratedByProperty), std::string(kGeneratedBy))
      .WithProperty(std::string(kSequenceProperty), sequence)
      .WithProperty(std::string(kDesignationProperty), Designation(rollingStockNumber));
  return builder;
}

kxamqp::MessageBuilder NewEventsEnvelope(const EventsEnvelope& envelope) {
  kxamqp::MessageBuilder builder = NewEnvelope(envelope.address, envelope.created, envelope.ttl,
                                               envelope.sequence, envelope.rollingStockNumber);
  // Copies the type text into a string of its own, so the characters behind the messageType view
  // need to live only until this call.
  builder.WithDurability(true).WithProperty(std::string(kMessageTypeProperty),
                                            std::string(envelope.messageType));
  return builder;
}

kxamqp::SenderOptions EventsLink() {
  return kxamqp::UnsettledSenderOptions(std::string(kEventsLinkName));
}

}  // namespace builders
