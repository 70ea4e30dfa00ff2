/*
 * Works out the random pauses: Ceiling depends only on its arguments and the options, while Next
 * draws up to it and advances the count that Reset clears.
 */
#include "libs/kxamqp/backoff.h"

#include <algorithm>

namespace kxamqp {

Backoff::Backoff(Options options) : options_(options) {
  if (options_.first <= base::Duration::zero()) options_.first = std::chrono::milliseconds(500);
  if (options_.cap < options_.first) options_.cap = options_.first;
  random_.seed(options_.seed != 0 ? options_.seed : std::random_device{}());
}

base::Duration Backoff::Ceiling(uint32_t n, base::Duration downFor) const {
  base::Duration ceiling = options_.first;
  // Stopping at the cap keeps a large n from overflowing the duration.
  for (uint32_t i = 0; i < n && ceiling < options_.cap; ++i) ceiling *= 2;
  return std::min({ceiling, options_.cap, std::max(options_.first, downFor / 2)});
}

base::Duration Backoff::Next(base::Duration downFor) {
  const base::Duration ceiling = Ceiling(failures_, downFor);
  // Held at 64, so counting cannot wrap to 0 and bring the short pauses back.
  if (failures_ < 64) ++failures_;
  // Whole milliseconds: what the log shows is the pause taken.
  const auto ceilingMs = std::chrono::duration_cast<std::chrono::milliseconds>(ceiling).count();
  std::uniform_int_distribution<int64_t> draw(0, ceilingMs);
  return std::chrono::milliseconds(draw(random_));
}

}  // namespace kxamqp
