// Kind: what a stored message carries (measurements, counters, events, open
// events), and what that means for how long the outbox keeps it and which
// messages it gives up first when its budget is full.
//
// A message's kind follows from the message itself: its "tmx-message-type"
// property tells events from open events (they share an address and a
// link), its sender link the measurements and the counters. A message of no
// known link counts as measurements: the most plentiful and the least
// precious, dropped first.
//
// Pure functions; safe on any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "libs/base/duration.h"
#include "libs/outbox/dispatcher.h"

namespace outbox {

// In the order in which a full store drops them: measurements first, events
// only when nothing else is left.
enum class Kind { kMeasurements = 0, kOpenEvents = 1, kCounters = 2, kEvents = 3 };
inline constexpr size_t kKinds = 4;
inline constexpr std::array<Kind, kKinds> kDropOrder = {Kind::kMeasurements, Kind::kOpenEvents,
                                                        Kind::kCounters, Kind::kEvents};

// The metric label and stored name: "measurements", "openevents",
// "counters", "events".
std::string_view KindName(Kind kind);
std::optional<Kind> ParseKind(std::string_view name);
inline size_t KindIndex(Kind kind) { return static_cast<size_t>(kind); }

Kind KindOf(const Outgoing& message);

// How long a message of `kind` stays useful when it carries no ttl of its
// own: measurements 72 h, counters 3 h, events 7 days, open events 3 h.
base::Duration DefaultTtl(Kind kind);
// The message's own ttl when it carries one, else DefaultTtl(kind).
base::Duration TtlOf(const Outgoing& message, Kind kind);

}  // namespace outbox
