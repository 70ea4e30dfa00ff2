// Backoff: the pauses between reconnection attempts. The ceiling grows
// exponentially from the first pause (0.5 s) to a cap; each pause is drawn
// at random between zero and the ceiling ("full jitter"), so that a fleet
// whose broker restarts spreads its attempts instead of retrying in
// lock-step. The first pause after a loss stays short (at most 0.5 s).
// The ceiling is also never more than half the time the connection has
// been down so far (nor less than 0.5 s): a broker back after T seconds is
// tried again within about T/2 more, so a short outage is not followed by a
// long pause drawn near the cap, and a fleet is back within 15 s of a
// broker restart that took up to half a minute.
//
//   Backoff backoff({.cap = 30s});
//   pause = backoff.Next(downFor);  // [0, 0.5 s], then [0, 1 s], [0, 2 s] ... [0, 30 s]
//   backoff.Reset();                // after a success
//
// Not thread-safe: one per reconnection task.
#pragma once

#include <cstdint>
#include <random>

#include "libs/base/duration.h"

namespace kxamqp {

class Backoff {
 public:
  struct Options {
    base::Duration first = std::chrono::milliseconds(500);
    base::Duration cap = std::chrono::seconds(30);
    // Seeds the random draws; 0: from the system's random device.
    uint64_t seed = 0;
  };
  explicit Backoff(Options options);

  // The ceiling of the n-th pause (0-based): min(cap, first * 2^n,
  // max(first, downFor / 2)).
  base::Duration Ceiling(uint32_t n, base::Duration downFor = base::Duration::max()) const;
  // The next pause, drawn in whole milliseconds in [0, Ceiling(failures so
  // far, downFor)].
  base::Duration Next(base::Duration downFor = base::Duration::max());
  // The next pause is a first one again.
  void Reset() { failures_ = 0; }
  uint32_t failures() const { return failures_; }

 private:
  Options options_;
  uint32_t failures_ = 0;
  std::mt19937_64 random_;
};

}  // namespace kxamqp
