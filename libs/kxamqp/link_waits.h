// LinkWaits: the addresses whose link the broker refused to attach, and
// until when each waits before its link is attached again.
//
// A refusal (amqp:not-found, amqp:unauthorized-access,
// amqp:resource-limit-exceeded) fails that address only: the connection
// stays up, and a send to the address fails at once with the broker's
// condition until a pause is over, one that grows with jitter (backoff.h)
// at each refusal in a row. The log says it once per change ("amqp link
// waiting", "amqp link attached"), and the gauge
// "amqp_link_waiting{address,reason}" is 1 while the address waits.
// Pauses go by the connection's clock. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/mutex.h"
#include "libs/kxamqp/backoff.h"

namespace kxamqp {

// The broker's condition when `e` is a refusal that fails only its link
// (see above); empty otherwise.
std::string LinkRefusal(const base::Error& e);

class LinkWaits {
 public:
  LinkWaits(const base::Clock& clock, uint64_t seed) : clock_(clock), seed_(seed) {}

  // The broker's condition while `address` waits; none once its pause is
  // over (its link may be attached again) or when it never waited.
  std::optional<std::string> Waiting(const std::string& address) const EXCLUDES(mu_);
  // The broker refused the link of `address` with `condition` (`e` its
  // whole text): the address waits for its next pause.
  void Refused(const std::string& address, const std::string& condition, const base::Error& e)
      EXCLUDES(mu_);
  // The link of `address` is attached: the address waits no more.
  void Attached(const std::string& address) EXCLUDES(mu_);
  // The waiting addresses and the broker's condition for each.
  std::map<std::string, std::string> Snapshot() const EXCLUDES(mu_);

 private:
  struct Wait {
    std::string reason;
    base::Clock::SteadyTime until;
    Backoff backoff;
  };

  const base::Clock& clock_;
  const uint64_t seed_;
  mutable base::Mutex mu_;
  std::map<std::string, Wait> waits_ GUARDED_BY(mu_);
};

}  // namespace kxamqp
