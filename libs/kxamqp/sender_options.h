// SenderOptions: how a sender link is opened.
//
// Name is the link name the broker sees; Capabilities are sent as the
// capabilities of the link's source terminus; the durabilities are those of
// the source and target termini. A plain value; not shared between tasks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kxamqp {

// Terminus durability as AMQP 1.0 numbers it.
enum class Durability : uint8_t { kNone = 0, kConfiguration = 1, kUnsettledState = 2 };

struct SenderOptions {
  std::string Name;
  std::vector<std::string> Capabilities;
  Durability SourceDurability = Durability::kNone;
  Durability TargetDurability = Durability::kNone;

  friend bool operator==(const SenderOptions&, const SenderOptions&) = default;
};

// A link named `name` whose source and target keep their unsettled state, so
// that the broker's disposition reports every outcome.
inline SenderOptions UnsettledSenderOptions(std::string name) {
  return SenderOptions{
      std::move(name), {}, Durability::kUnsettledState, Durability::kUnsettledState};
}

}  // namespace kxamqp
