/*
 * Classifies an outgoing message and derives from its kind the name and the lifetime it gets.
 * KindOf looks at the message type first and the sender link second; TtlOf then takes that kind as
 * the fallback for a message without a ttl. Nothing here keeps state.
 */
#include "libs/outbox/kind.h"

#include <proton/scalar.hpp>

#include "libs/tmx_amqp/builders/addresses.h"

namespace outbox {
namespace {

// Indexed by KindIndex, so the order must follow the values of Kind: kCounters is 2 and yields
// "counters".
constexpr std::array<std::string_view, kKinds> kNames = {"measurements", "openevents", "counters",
                                                         "events"};

// The "tmx-message-type" property, when the message has one.
std::optional<std::string> messageType(const kxamqp::Message& m) {
  try {
    const proton::scalar value =
        m.amqp.properties().get(std::string(builders::kMessageTypeProperty));
    if (value.type() == proton::STRING) return proton::get<std::string>(value);
  } catch (const std::exception&) {
    // No such property, or not a string.
  }
  return std::nullopt;
}

}  // namespace

std::string_view KindName(Kind kind) { return kNames[KindIndex(kind)]; }

std::optional<Kind> ParseKind(std::string_view name) {
  for (Kind kind : kDropOrder) {
    if (KindName(kind) == name) return kind;
  }
  return std::nullopt;
}

Kind KindOf(const Outgoing& message) {
  // Checked before the link, because open events share the events link and would otherwise count
  // as events.
  if (auto type = messageType(message.message)) {
    if (*type == builders::kOpenEventsMessageType) return Kind::kOpenEvents;
    if (*type == builders::kEventMessageType) return Kind::kEvents;
  }
  const std::string& link = message.link.Name;
  if (link == builders::kCountersLinkName) return Kind::kCounters;
  if (link == builders::kEventsLinkName) return Kind::kEvents;
  return Kind::kMeasurements;
}

base::Duration DefaultTtl(Kind kind) {
  switch (kind) {
    case Kind::kMeasurements: return builders::kMeasurementsTTL;
    case Kind::kCounters: return builders::kCountersTTL;
    case Kind::kEvents: return builders::kEventsTTL;
    case Kind::kOpenEvents: return builders::kOpenEventsTTL;
  }
  return builders::kMeasurementsTTL;
}

base::Duration TtlOf(const Outgoing& message, Kind kind) {
  // A ttl of 0 counts as none: with a header, 5000 gives 5 s, while 0 gives the kind's default.
  const auto own = message.message.amqp.ttl().milliseconds();
  if (message.message.hasHeader && own > 0) return std::chrono::milliseconds(own);
  return DefaultTtl(kind);
}

}  // namespace outbox
