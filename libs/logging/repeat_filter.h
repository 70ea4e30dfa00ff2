// RepeatFilter: lets identical records of one source through at most once per
// window, and counts the rest.
//
// A record's key is its level, its call site and every field but "error":
// the fields name the source ("connid", "endpoint", ...). For errors and
// warnings the message text is not part of the key, so a message may carry
// what differs from one record to the next (an id, a value) and still count
// as the same line; so may the error. For info and below the text is part of
// the key: identical lines are bounded, while one call site's distinct lines
// (one per file loaded, say) all pass. The first record of a key opens a window; repeats inside it
// are only counted. When the window has passed, the next repeat or Flush() hands back one summary
// with the count and the text of the record that opened the window, and the next repeat opens a new
// window.
//
// Keys sit in a fixed table indexed by their hash, so memory stays bounded
// however many sources there are: a key that lands on a slot held by another
// takes it over, handing back the other's summary first. Checking a record
// does not allocate; only a record that passes stores its text for its
// summary. Thread-safe: one mutex guards the table and is held only for the
// lookup.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "libs/base/mutex.h"
#include "libs/logging/logging.h"

namespace logging {

class RepeatFilter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  // What a suppressed key amounted to in its window.
  struct Summary {
    Level level;
    std::string message;        // the message of the suppressed records
    std::vector<Field> fields;  // their source fields
    std::source_location location;
    uint64_t suppressed;
  };

  struct Verdict {
    bool write = true;              // write the record
    std::optional<Summary> before;  // a summary to write before it
  };

  explicit RepeatFilter(std::chrono::nanoseconds window = std::chrono::seconds(1));

  // Decides for one record at `now`.
  Verdict Check(Level level, std::string_view message, const std::source_location& loc,
                const std::vector<Field>& fields, TimePoint now);
  // The summaries of the windows that have passed by `now`.
  std::vector<Summary> Flush(TimePoint now);

  // Slots of the key table; a power of two.
  static constexpr size_t kSlots = 1024;
  // Longest message kept for a summary.
  static constexpr size_t kMaxStoredMessage = 512;

 private:
  struct Slot {
    uint64_t hash = 0;  // 0: empty
    TimePoint window_start;
    uint64_t suppressed = 0;
    Level level = Level::kError;
    std::string message;
    std::vector<Field> fields;
    std::source_location location;
  };

  static uint64_t KeyHash(Level level, std::string_view message, const std::source_location& loc,
                          const std::vector<Field>& fields);
  bool Expired(const Slot& slot, TimePoint now) const;
  static Summary TakeSummary(Slot& slot);
  static void Open(Slot& slot, uint64_t hash, Level level, std::string_view message,
                   const std::source_location& loc, const std::vector<Field>& fields,
                   TimePoint now);

  const std::chrono::nanoseconds window_;
  base::Mutex mu_;
  std::vector<Slot> slots_ GUARDED_BY(mu_);
};

// The text of a summary line: "suppressed <n> repetitions: <message>".
std::string SummaryMessage(const RepeatFilter::Summary& summary);

}  // namespace logging
