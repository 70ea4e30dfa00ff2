// What the store's two source files share: its constants, the time
// conversions and the reading of a stored record. Not part of the
// outbox's interface.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "libs/base/clock.h"
#include "libs/base/duration.h"
#include "libs/outbox/record.h"
#include "libs/sqlite/database.h"

namespace outbox::internal {

inline constexpr int64_t kPageSize = 4096;
inline constexpr size_t kMaxMessageBytes = size_t{256} * 1024;
// The lifetime of a message kept for ever (no ttl, no maxAge): far beyond
// any elapsed time, and far from overflowing when added to one.
inline constexpr int64_t kNeverMs = int64_t{1} << 60;

inline int64_t ToMillis(base::Clock::SystemTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

inline base::Clock::SystemTime FromMillis(int64_t ms) {
  return base::Clock::SystemTime(
      std::chrono::duration_cast<base::Clock::SystemTime::duration>(std::chrono::milliseconds(ms)));
}

// How long a message of own ttl `ttlMs` (0: none) is kept under `maxAge`.
inline int64_t LifetimeMs(int64_t ttlMs, const std::optional<base::Duration>& maxAge) {
  int64_t lifetime = ttlMs > 0 ? ttlMs : kNeverMs;
  if (maxAge) {
    lifetime = std::min<int64_t>(
        lifetime, std::chrono::duration_cast<std::chrono::milliseconds>(*maxAge).count());
  }
  return std::max<int64_t>(lifetime, 0);
}

// The record in the columns address, link_name, capabilities,
// source_durability, target_durability, sections, body of `stmt`'s row,
// from column `first` on.
inline Record ReadRecord(const sqlite::Statement& stmt, int first) {
  Record record;
  record.address = stmt.Text(first);
  record.linkName = stmt.Text(first + 1);
  record.capabilities = stmt.Text(first + 2);
  record.sourceDurability = stmt.Int(first + 3);
  record.targetDurability = stmt.Int(first + 4);
  record.sections = stmt.Int(first + 5);
  const auto body = stmt.Blob(first + 6);
  record.body.assign(body.begin(), body.end());
  return record;
}

}  // namespace outbox::internal
