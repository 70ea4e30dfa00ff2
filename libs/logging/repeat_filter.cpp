/*
 * Decides which log records are written and which are only counted. Check turns a record into a
 * 64-bit key, finds the one slot that key can occupy, and either counts the record there or opens
 * a new window, handing back the count the slot still held. Flush sweeps the table for counts
 * whose window has ended. Taking a summary sets the count to zero, so each count is handed out
 * once and the caller has to write it.
 */
#include "libs/logging/repeat_filter.h"

#include <functional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace logging {
namespace {

// The result depends on the order of the calls, so the same fields added in a different order
// normally make a different key.
uint64_t Mix(uint64_t h, uint64_t v) {
  // boost::hash_combine's mixing, widened to 64 bits.
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

uint64_t HashText(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Scalars and texts hash without allocating; other kinds by their text.
uint64_t HashValue(const base::Value& v) {
  return std::visit(
      [&v](const auto& x) -> uint64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return 0;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return HashText(x);
        } else if constexpr (std::is_arithmetic_v<T>) {
          return std::hash<T>{}(x);
        } else {
          return HashText(v.ToString());
        }
      },
      v.storage());
}

}  // namespace

RepeatFilter::RepeatFilter(std::chrono::nanoseconds window) : window_(window), slots_(kSlots) {}

uint64_t RepeatFilter::KeyHash(Level level, std::string_view message,
                               const std::source_location& loc, const std::vector<Field>& fields) {
  uint64_t h = Mix(static_cast<uint64_t>(level) + 1, HashText(loc.file_name()));
  h = Mix(h, loc.line());
  // Larger level values are less severe, so this covers info, debug and trace.
  if (level >= Level::kInfo) h = Mix(h, HashText(message));
  for (const Field& f : fields) {
    if (f.key == "error") continue;
    h = Mix(h, HashText(f.key));
    h = Mix(h, HashValue(f.value));
  }
  return h == 0 ? 1 : h;  // 0 marks an empty slot
}

// The end is exclusive: with a window of 1 s opened at T, T+999ms is inside and T+1s is not.
bool RepeatFilter::Expired(const Slot& slot, TimePoint now) const {
  // A clock that went back ends the window too, rather than stretching it.
  return now < slot.window_start || now - slot.window_start >= window_;
}

// Copies instead of moving, because Open keeps the slot's fields when the same key starts its next
// window.
RepeatFilter::Summary RepeatFilter::TakeSummary(Slot& slot) {
  Summary s{slot.level, slot.message, slot.fields, slot.location, slot.suppressed};
  slot.suppressed = 0;
  return s;
}

void RepeatFilter::Open(Slot& slot, uint64_t hash, Level level, std::string_view message,
                        const std::source_location& loc, const std::vector<Field>& fields,
                        TimePoint now) {
  // With the same key, level, location and source fields are already right and need no copying.
  if (slot.hash != hash) {
    slot.hash = hash;
    slot.level = level;
    slot.location = loc;
    slot.fields.clear();
    for (const Field& f : fields) {
      if (f.key != "error") slot.fields.push_back(f);
    }
  }
  // The text of the record that opens the window; a summary shows it.
  slot.message.assign(message.substr(0, kMaxStoredMessage));
  slot.window_start = now;
  slot.suppressed = 0;
}

RepeatFilter::Verdict RepeatFilter::Check(Level level, std::string_view message,
                                          const std::source_location& loc,
                                          const std::vector<Field>& fields, TimePoint now) {
  const uint64_t hash = KeyHash(level, message, loc, fields);
  Verdict verdict;
  base::MutexLock lock(mu_);
  // The mask picks a slot because kSlots is a power of two: hash 1029 gives slot 5.
  Slot& slot = slots_[hash & (kSlots - 1)];
  if (slot.hash == hash && !Expired(slot, now)) {
    ++slot.suppressed;
    verdict.write = false;
    return verdict;
  }
  // Reached when the slot's own window has ended or another key takes the slot over, even
  // mid-window. It must come before Open, which clears the count.
  if (slot.hash != 0 && slot.suppressed > 0) verdict.before = TakeSummary(slot);
  Open(slot, hash, level, message, loc, fields, now);
  return verdict;
}

std::vector<RepeatFilter::Summary> RepeatFilter::Flush(TimePoint now) {
  std::vector<Summary> out;
  base::MutexLock lock(mu_);
  for (Slot& slot : slots_) {
    if (slot.hash != 0 && slot.suppressed > 0 && Expired(slot, now)) {
      out.push_back(TakeSummary(slot));
    }
  }
  return out;
}

std::string SummaryMessage(const RepeatFilter::Summary& summary) {
  return fmt::format("suppressed {} repetitions: {}", summary.suppressed, summary.message);
}

}  // namespace logging
